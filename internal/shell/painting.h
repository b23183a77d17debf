// How the web view paints its pages. WebKit paints them with the GPU through GL by default, and
// composites their layers through GL too. Where the only GL at hand is a software rasteriser (no
// graphics device the process may use: a virtual machine, a remote or virtual display), every
// shader that painting or compositing needs is first compiled on the CPU: each new page's first
// frames take a second or more, and a view that needs a shader not compiled before holds its
// frame for a few hundred milliseconds. WebKit's own CPU painting, without GL compositing, shows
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
  // WEBKIT_DISABLE_COMPOSITING_MODE, when set: the compositing someone has already chosen.
  std::optional<std::string> compositingOff;
};

// Whether to ask WebKit for CPU painting: only where GL can only be the software rasteriser, and
// never over a choice already made in the environment.
bool paintWithCpu(const GraphicsFacts& facts);

// Whether to ask WebKit to composite without GL as well: where it is asked for CPU painting, and
// never over a choice of compositing already made in the environment.
bool compositeWithoutGl(const GraphicsFacts& facts);

// This machine's facts: the devices under /dev and the environment.
GraphicsFacts graphicsFacts();

// Where paintWithCpu says so, sets WEBKIT_SKIA_ENABLE_CPU_RENDERING=1, and where
// compositeWithoutGl says so, WEBKIT_DISABLE_COMPOSITING_MODE=1, for the web views and web
// processes to come (they inherit the environment). It changes the environment: call it before
// any thread starts.
void choosePainting();

}  // namespace tamberlow::shell
