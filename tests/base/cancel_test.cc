// The current thread's call cancellation: installed by a scope, restored
// after it, never seen by another thread.
#include "base/cancel.h"

#include <gtest/gtest.h>

#include <string_view>
#include <thread>

namespace base {
namespace {

// Keeps only a view of the text, so the characters passed in must outlive the object; the string
// literals used here do.
struct Fixed final : CallCancellation {
  explicit Fixed(std::string_view r) : reason(r) {}
  std::string_view Reason() const override { return reason; }
  std::string_view reason;
};

TEST(CallCancellationTest, ScopesNestAndRestore) {
  EXPECT_EQ(CurrentCallCancellation(), nullptr);
  const Fixed outer("outer"), inner("inner");
  {
    ScopedCallCancellation a(outer);
    EXPECT_EQ(CurrentCallCancellation(), &outer);
    {
      // The inner scope hides the outer one only while it lives. Its end must bring back the outer
      // cancellation, not clear the slot to null.
      ScopedCallCancellation b(inner);
      EXPECT_EQ(CurrentCallCancellation()->Reason(), "inner");
    }
    EXPECT_EQ(CurrentCallCancellation()->Reason(), "outer");
  }
  EXPECT_EQ(CurrentCallCancellation(), nullptr);
}

TEST(CallCancellationTest, BelongsToTheInstallingThread) {
  const Fixed mine("mine");
  ScopedCallCancellation scope(mine);
  // Starts non-null, so the null check below passes only if the other thread really ran and stored
  // what it saw.
  const CallCancellation* seen = &mine;
  std::thread other([&] { seen = CurrentCallCancellation(); });
  other.join();
  EXPECT_EQ(seen, nullptr);
  EXPECT_EQ(CurrentCallCancellation(), &mine);
}

}  // namespace
}  // namespace base
