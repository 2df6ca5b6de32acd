/*
 * Checks that Connect stores the upstream stage and a second Connect replaces it. Disconnect
 * clears the link and returns true, even on a stage that was never connected.
 */
#include "stream/stream-itf.h"

#include <gtest/gtest.h>

#include "stream/intercept-stream.h"

namespace korvale {
namespace {

// Exposes the link fields of the interface.
class ProbeStream : public StreamItf {
 public:
  int32_t Read(Matrix*, std::vector<FrameInfo>*) override { return 0; }
  bool Reset() override { return true; }
  std::string Name() const override { return "ProbeStream"; }
  // These two accessors expose the interface's link fields, which the probe cannot otherwise show.
  bool IsConnected() const { return connected; }
  StreamItf* Upstream() const { return connected_stream; }
};

TEST(StreamItfTest, ConnectReplacesAndDisconnectClears) {
  ProbeStream stage;
  EXPECT_FALSE(stage.IsConnected());
  EXPECT_TRUE(stage.Disconnect());
  EXPECT_FALSE(stage.IsConnected());
  EXPECT_EQ(stage.Upstream(), nullptr);

  InterceptStream a;
  InterceptStream b;
  EXPECT_TRUE(stage.Connect(&a));
  EXPECT_TRUE(stage.IsConnected());
  EXPECT_EQ(stage.Upstream(), &a);
  // Connecting again needs no Disconnect in between; the newer stage simply takes the older one's
  // place.
  EXPECT_TRUE(stage.Connect(&b));
  EXPECT_EQ(stage.Upstream(), &b);
  EXPECT_TRUE(stage.Disconnect());
  EXPECT_FALSE(stage.IsConnected());
  EXPECT_EQ(stage.Upstream(), nullptr);
}

}  // namespace
}  // namespace korvale
