#include "internal/shell/painting.h"

#include <gtest/gtest.h>

namespace tamberlow::shell {
namespace {

TEST(Painting, TheCpuOnlyWhereGlCanOnlyBeTheSoftwareRasteriser) {
  struct Case {
    const char* name;
    GraphicsFacts facts;
    bool cpu;
  };
  const Case cases[] = {
      {"a render node", {.renderNode = true}, false},
      {"NVIDIA's device without a render node", {.nvidiaDevice = true}, false},
      {"no graphics device", {}, true},
      {"software GL forced over a render node", {.renderNode = true, .softwareForced = "1"}, true},
      {"software GL forced with \"true\"", {.renderNode = true, .softwareForced = "true"}, true},
      {"software GL switched off", {.renderNode = true, .softwareForced = "0"}, false},
      {"software GL set empty", {.renderNode = true, .softwareForced = ""}, false},
      {"software GL \"false\" and no device", {.softwareForced = "false"}, true},
      {"a choice already made for the GPU", {.cpuPainting = "0"}, false},
      {"a choice already made, software forced", {.softwareForced = "1", .cpuPainting = ""}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(paintWithCpu(c.facts), c.cpu) << c.name;
}

}  // namespace
}  // namespace tamberlow::shell
