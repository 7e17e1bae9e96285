// The application's exception display and the single-instance hand-over.
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include "ui/main/single_instance.h"
#include "host/settings.h"
#include "main_test_support.h"

namespace orv::maintest {
namespace {

TEST(ApplicationTest, ErrorsEscapingHandlersAreShownAndTheLoopGoesOn) {
  ui::MessageScript::Enable();
  bool later = false;
  QTimer::singleShot(0, [] { throw RegistryError("Invalid data type for 'NIC_IP'"); });
  QTimer::singleShot(0, [] { throw 42; });
  // This timer fires only after both throwing callbacks, so it becoming true shows the event loop
  // kept running after each exception.
  QTimer::singleShot(10, [&] { later = true; });
  QTRY_VERIFY_WITH_TIMEOUT(later, 2000);
  auto& shown = ui::MessageScript::Shown();
  // Two entries means each escaping exception gave exactly one message, the std-style one and the
  // bare int alike.
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].text, "Invalid data type for 'NIC_IP'");
  EXPECT_EQ(shown[0].icon, ui::MsgIcon::Error);
  // A thrown int has no message text, so its entry is shown with empty text.
  EXPECT_EQ(shown[1].text, "");
  ui::MessageScript::Disable();
}

TEST(SingleInstanceTest, SecondStartAsksTheFirstToRaise) {
  // Adding the process id keeps concurrent test processes from sharing one instance name.
  const QString name = QString("te1-orvistar-%1").arg(QCoreApplication::applicationPid());
  ui::TSingleInstance first(name);
  ASSERT_TRUE(first.BecomeFirst());
  ui::TSingleInstance second(name);
  EXPECT_FALSE(second.BecomeFirst());
  // The first has no window yet: nobody answers and nothing happens.
  EXPECT_FALSE(second.AskFirstToRaise(200));
  // Only after Listen does the first answer, so the same request now succeeds and emits
  // RaiseRequested once.
  ASSERT_TRUE(first.Listen());
  QSignalSpy spy(&first, &ui::TSingleInstance::RaiseRequested);
  EXPECT_TRUE(second.AskFirstToRaise(200));
  QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, 2000);
}

TEST(SingleInstanceTest, LockIsFreedWithTheFirstInstance) {
  const QString name = QString("te1-orvistar-free-%1").arg(QCoreApplication::applicationPid());
  {
    ui::TSingleInstance first(name);
    ASSERT_TRUE(first.BecomeFirst());
  }
  // The first instance was destroyed at the end of the block above, so the name is free again.
  ui::TSingleInstance next(name);
  EXPECT_TRUE(next.BecomeFirst());
}

class RaiseTest : public MainWindowTest {};

TEST_F(RaiseTest, RaiseRestoresAMinimisedWindow) {
  Create();
  window->showMinimized();
  ASSERT_TRUE(window->isMinimized());
  window->RaiseFromOtherInstance();
  EXPECT_FALSE(window->isMinimized());
  EXPECT_TRUE(window->isVisible());
}

}  // namespace
}  // namespace orv::maintest
