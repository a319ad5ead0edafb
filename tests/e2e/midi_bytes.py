# The bits of a Standard MIDI File the render tests write their songs with.

PPQ = 480


def varlen(value):
    """A MIDI variable-length quantity: seven bits a byte, the high bit set on all but the last."""
    out = [value & 0x7F]
    value >>= 7
    while value:
        out.insert(0, (value & 0x7F) | 0x80)
        value >>= 7
    return bytes(out)
