// The host's tempo and position as the reference instrument last heard them in a render, for its
// view to show.
#pragma once

namespace lyrebend::reference
{
struct HostTime
{
    bool known = false;
    double tempo = 0.0, beat = 0.0, downbeat = 0.0, numerator = 4.0;
    long denominator = 4;
};
}
