// Start-up and shut-down of the socket layer.
//
// BSD sockets need no start-up, so the default layer always starts. The class is a seam:
// a program holds a CSocketLayer* and a test hands it one whose Start() fails, so the
// start-up failure path of a program can be exercised.
#pragma once

namespace platform {

class CSocketLayer {
public:
    virtual ~CSocketLayer();

    // Starts the layer. Returns true on success. Leaves nothing to undo on failure.
    virtual bool Start();
    // Releases what Start() acquired. Harmless when not started.
    virtual void Stop();

    // The process-wide default layer (never null, never destroyed).
    static CSocketLayer* Default();
};

}  // namespace platform
