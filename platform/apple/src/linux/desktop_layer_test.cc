/*
 * Runs the Linux side of the desktop interfaces against the real machine, with no fakes, so the
 * results depend partly on its keyboard data and network.
 */
#include <gtest/gtest.h>

#include "apple/accessibility.h"
#include "apple/dispatch.h"
#include "apple/network_path.h"
#include "apple/text_input_sources.h"

namespace {

TEST(LinuxDesktopLayer, IsNeverTrustedAndKeysComeFromTheSystemsXkbData) {
  EXPECT_FALSE(apple::ax::IsProcessTrusted(true));
  EXPECT_EQ(apple::ax::CreateSystemWide(), 0u);
  const auto ascii = apple::tis::CopyCurrentAsciiCapableKeyboardLayoutInputSource();
  // Fatal, because the layout is dereferenced next.
  ASSERT_TRUE(ascii && ascii->layout);
  char16_t out[4];
  std::size_t length = 0;
  std::uint32_t dead = 0;
  ASSERT_EQ(ascii->layout->Translate(0, apple::tis::kKeyActionDown, apple::tis::kShiftState,
                                     apple::tis::GetKeyboardType(), 0, &dead, out, &length),
            apple::tis::kNoError);
  // Compares just the `length` units reported, without relying on a terminator.
  EXPECT_EQ(std::u16string(out, length), u"A");
}

TEST(LinuxDesktopLayer, PathMonitorAnswersOnceFromTheRoutingTable) {
  auto monitor = apple::nw::PathMonitorCreate();
  apple::dispatch::Semaphore answered;
  apple::nw::Path seen{};
  // The handler stores the path before it signals, so the test reads `seen` only after the wait
  // has succeeded.
  apple::nw::SetUpdateHandler(monitor, [&](const apple::nw::Path& path) {
    seen = path;
    answered.Signal();
  });
  apple::nw::SetQueue(monitor, apple::dispatch::QueueCreateSerial("test.linux.path"));
  apple::nw::Start(monitor);
  ASSERT_TRUE(answered.Wait(2'000'000'000));
  // Either status passes, since the machine may or may not have a network.
  EXPECT_TRUE(seen.status == apple::nw::PathStatus::kSatisfied ||
              seen.status == apple::nw::PathStatus::kUnsatisfied);
  EXPECT_FALSE(seen.expensive || seen.constrained);
  apple::nw::Cancel(monitor);
}

}  // namespace
