// How the web view paints its pages. WebKit paints them with the GPU through GL by default. Where
// the only GL at hand is a software rasteriser (no graphics device the process may use: a virtual
// machine, a remote or virtual display), every shader that painting needs is first compiled on the
// CPU, and each new page's first frames take a second or more; WebKit's own CPU painting shows
// the same page several times sooner there.
#pragma once

#include <optional>
#include <string>

namespace tamberlow::shell {

// What the choice is made from.
struct GraphicsFacts {
  // A DRM render node (/dev/dri/renderD*) that this process may open.
  bool renderNode = false;
  // The device of NVIDIA's own driver (/dev/nvidiactl), which gives GL without a render node.
  bool nvidiaDevice = false;
  // LIBGL_ALWAYS_SOFTWARE, when set: GL forced to the software rasteriser.
  std::optional<std::string> softwareForced;
  // WEBKIT_SKIA_ENABLE_CPU_RENDERING, when set: the painting someone has already chosen.
  std::optional<std::string> cpuPainting;
};

// Whether to ask WebKit for CPU painting: only where GL can only be the software rasteriser, and
// never over a choice already made in the environment.
bool paintWithCpu(const GraphicsFacts& facts);

// This machine's facts: the devices under /dev and the environment.
GraphicsFacts graphicsFacts();

// Where paintWithCpu says so, sets WEBKIT_SKIA_ENABLE_CPU_RENDERING=1 for the web processes to
// come (they inherit the environment). It changes the environment: call it before any thread
// starts.
void choosePainting();

}  // namespace tamberlow::shell
