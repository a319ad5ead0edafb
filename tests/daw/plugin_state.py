"""Reads and rewrites Lyrebend's saved state as Ardour keeps it in a session file.

Layers, outermost first:
  Ardour's <chunk>       base64 of a VST3 preset stream: "VST3", version, class id, offset of a
                         chunk list; the list ("List", count, then id/offset/size entries) names
                         the component's state "Comp" (and the controller's "Cont", if any).
  component state        JUCE's VST2-compatible container: "VstW" header (size field, then that
                         many bytes), an fxBank ("CcnK"/"FBCh", 160 bytes, total size big-endian
                         at offset 4, chunk size big-endian at offset 156), then the chunk.
  chunk                  the processor's bytes, then JUCE's private data: int64 0, the private
                         bytes, their int64 size, "JUCEPrivateData".
  processor's bytes      an NSKeyedArchiver binary plist of {"ID1": program, "ID2": setlist}.
"""

import base64
import plistlib
import struct
from xml.etree import ElementTree

VST3_MAGIC = b"VST3"
LIST_MAGIC = b"List"
COMPONENT_CHUNK = b"Comp"
BANK_HEADER_SIZE = 160
JUCE_PRIVATE_ID = b"JUCEPrivateData"


class StateError(Exception):
    pass


# --------------------------------------------------------------------------------------------
# VST3 preset stream (Ardour's chunk)

def split_vst3_stream(data):
    """Returns (version, class_id, [(chunk id, bytes), ...]) in list order."""
    if len(data) < 48 or data[:4] != VST3_MAGIC:
        raise StateError("not a VST3 preset stream")
    version = struct.unpack_from("<i", data, 4)[0]
    class_id = data[8:40]
    list_offset = struct.unpack_from("<q", data, 40)[0]
    if not 48 <= list_offset <= len(data) - 8 or data[list_offset:list_offset + 4] != LIST_MAGIC:
        raise StateError("VST3 preset stream: no chunk list at offset %d" % list_offset)
    count = struct.unpack_from("<i", data, list_offset + 4)[0]
    entries = []
    pos = list_offset + 8
    for _ in range(count):
        if pos + 20 > len(data):
            raise StateError("VST3 preset stream: chunk list runs past the end")
        chunk_id = data[pos:pos + 4]
        offset, size = struct.unpack_from("<qq", data, pos + 4)
        if offset < 48 or size < 0 or offset + size > list_offset:
            raise StateError("VST3 preset stream: chunk %r out of bounds" % chunk_id)
        entries.append((chunk_id, data[offset:offset + size]))
        pos += 20
    return version, class_id, entries


def join_vst3_stream(version, class_id, entries):
    body = b""
    listing = b""
    for chunk_id, chunk in entries:
        listing += chunk_id + struct.pack("<qq", 48 + len(body), len(chunk))
        body += chunk
    header = VST3_MAGIC + struct.pack("<i", version) + class_id + struct.pack("<q", 48 + len(body))
    return header + body + LIST_MAGIC + struct.pack("<i", len(entries)) + listing


# --------------------------------------------------------------------------------------------
# JUCE's VST2-compatible component state

def split_component_state(data):
    """Returns (vstw header, bank header, processor bytes, JUCE private tail)."""
    if len(data) < 8 or data[:4] != b"VstW":
        raise StateError("component state does not start with VstW")
    vstw_size = 8 + struct.unpack_from(">I", data, 4)[0]
    bank = data[vstw_size:]
    if len(bank) < BANK_HEADER_SIZE or bank[:4] != b"CcnK" or bank[8:12] != b"FBCh":
        raise StateError("no CcnK/FBCh bank after the VstW header")
    byte_size = struct.unpack_from(">I", bank, 4)[0]
    chunk_size = struct.unpack_from(">I", bank, 156)[0]
    if byte_size != BANK_HEADER_SIZE - 8 + chunk_size or BANK_HEADER_SIZE + chunk_size != len(bank):
        raise StateError("bank sizes disagree: byteSize %d, chunk %d, %d bytes present"
                         % (byte_size, chunk_size, len(bank) - BANK_HEADER_SIZE))
    chunk = bank[BANK_HEADER_SIZE:]

    if not chunk.endswith(JUCE_PRIVATE_ID):
        raise StateError("chunk does not end with JUCEPrivateData")
    size_at = len(chunk) - len(JUCE_PRIVATE_ID) - 8
    private_size = struct.unpack_from("<q", chunk, size_at)[0]
    processor_size = size_at - private_size - 8
    if private_size < 0 or processor_size < 0 or chunk[processor_size:processor_size + 8] != bytes(8):
        raise StateError("JUCE private data of %d bytes does not fit the chunk" % private_size)
    return data[:vstw_size], bank[:BANK_HEADER_SIZE], chunk[:processor_size], chunk[processor_size:]


def join_component_state(vstw_header, bank_header, processor, private_tail):
    chunk = processor + private_tail
    bank = bytearray(bank_header)
    struct.pack_into(">I", bank, 4, BANK_HEADER_SIZE - 8 + len(chunk))
    struct.pack_into(">I", bank, 156, len(chunk))
    return vstw_header + bytes(bank) + chunk


# --------------------------------------------------------------------------------------------
# The keyed-archive record

def encode_record(program, setlist):
    UID = plistlib.UID
    archive = {
        "$archiver": "NSKeyedArchiver",
        "$version": 100000,
        "$top": {"root": UID(1)},
        "$objects": [
            "$null",
            {"NS.keys": [UID(2), UID(3)], "NS.objects": [UID(4), UID(5)], "$class": UID(6)},
            "ID1", "ID2", float(program), float(setlist),
            {"$classname": "NSMutableDictionary",
             "$classes": ["NSMutableDictionary", "NSDictionary", "NSObject"]},
        ],
    }
    return plistlib.dumps(archive, fmt=plistlib.FMT_BINARY)


def decode_record(data):
    """The archived root dictionary as a plain dict (keys and values resolved)."""
    if not data.startswith(b"bplist00"):
        raise StateError("processor bytes are not a binary plist (%d bytes: %r...)" % (len(data), data[:16]))
    try:
        archive = plistlib.loads(data, fmt=plistlib.FMT_BINARY)
    except Exception as error:  # plistlib raises several kinds on bad input
        raise StateError("processor bytes do not parse as a plist: %s" % error)
    if archive.get("$archiver") != "NSKeyedArchiver":
        raise StateError("not a keyed archive: $archiver is %r" % archive.get("$archiver"))
    objects = archive.get("$objects")
    root = archive.get("$top", {}).get("root")
    if not isinstance(objects, list) or not isinstance(root, plistlib.UID):
        raise StateError("keyed archive without $objects or $top.root")

    def resolve(uid):
        if not isinstance(uid, plistlib.UID) or not 0 <= uid.data < len(objects):
            raise StateError("bad UID %r" % (uid,))
        return objects[uid.data]

    root_object = resolve(root)
    if not isinstance(root_object, dict) or "NS.keys" not in root_object:
        raise StateError("archived root is not a dictionary")
    keys = [resolve(k) for k in root_object["NS.keys"]]
    values = [resolve(v) for v in root_object.get("NS.objects", [])]
    if len(keys) != len(values):
        raise StateError("dictionary with %d keys and %d values" % (len(keys), len(values)))
    return dict(zip(keys, values))


# --------------------------------------------------------------------------------------------
# The session file

def _plugin_chunk_text(session_xml, unique_id):
    """The base64 text of the <chunk> of the one VST3 processor with this unique id."""
    root = ElementTree.fromstring(session_xml)
    processors = [p for p in root.iter("Processor")
                  if p.get("type") == "vst3" and p.get("unique-id") == unique_id]
    if len(processors) != 1:
        raise StateError("expected one VST3 processor %s in the session, found %d" % (unique_id, len(processors)))
    chunks = list(processors[0].iter("chunk"))
    if len(chunks) != 1 or not (chunks[0].text or "").strip():
        raise StateError("the plug-in's processor in the session holds no <chunk>")
    return chunks[0].text


def read_session_record(session_xml, unique_id):
    """(record dict, processor bytes) saved for the plug-in in this session file's text."""
    text = _plugin_chunk_text(session_xml, unique_id)
    _, _, entries = split_vst3_stream(base64.b64decode("".join(text.split())))
    component = dict(entries).get(COMPONENT_CHUNK)
    if component is None:
        raise StateError("the plug-in's saved state has no component chunk")
    processor = split_component_state(component)[2]
    return decode_record(processor), processor


def rewrite_session_record(session_xml, unique_id, processor_bytes):
    """The session text with the plug-in's processor bytes replaced, every size fixed up."""
    text = _plugin_chunk_text(session_xml, unique_id)
    if session_xml.count(text) != 1:
        raise StateError("the plug-in's chunk text is not unique in the session file")
    version, class_id, entries = split_vst3_stream(base64.b64decode("".join(text.split())))
    rewritten = []
    for chunk_id, chunk in entries:
        if chunk_id == COMPONENT_CHUNK:
            vstw, bank, _, tail = split_component_state(chunk)
            chunk = join_component_state(vstw, bank, processor_bytes, tail)
        rewritten.append((chunk_id, chunk))
    stream = join_vst3_stream(version, class_id, rewritten)
    # Only the chunk's text changes: the rest of the file stays as Ardour wrote it.
    return session_xml.replace(text, base64.b64encode(stream).decode("ascii"))
