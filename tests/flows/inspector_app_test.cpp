// The statistics inspector in the application: made with the delegate, opened from the Window
// menu, its visible flag saved at quit and reopening it at the next launch (real test helper,
// offscreen, temporary settings).
#include "../app/AppTestEnv.h"

#include "HelperProcess.h"

#include "AppDelegate.h"
#include "Defaults.h"
#include "Inspector.h"
#include "Preferences.h"

#include <QMenu>
#include <QMenuBar>

namespace
{
const QString kFlag = QStringLiteral("INSPECTOR_WindowVisible");

class InspectorAppTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_helper = std::make_unique<helpertest::HelperProcess>("");
        setenv("PATHLARK_HELPER_SOCKET", m_helper->socket().c_str(), 1);
        apptest::keepPublicAddressLocal();
        Inspector::registerWithApplication();
    }
    // One run of the application: launch, the given work, quit.
    void run(const std::function<void(AppDelegate &)> &work)
    {
        auto delegate = std::make_unique<AppDelegate>();
        ASSERT_TRUE(Inspector::current());
        delegate->applicationDidFinishLaunching();
        work(*delegate);
        delegate->applicationWillTerminate();
        delegate.reset();
        Preferences::destroyShared();
        m_helper = std::make_unique<helpertest::HelperProcess>("");
        setenv("PATHLARK_HELPER_SOCKET", m_helper->socket().c_str(), 1);
    }
    static QAction *menuItem(QMenuBar &bar, const QString &menu, const QString &item)
    {
        for (QAction *m : bar.actions())
            if (m->menu() != nullptr && m->text().remove('&') == menu)
                for (QAction *a : m->menu()->actions())
                    if (a->text() == item)
                        return a;
        return nullptr;
    }
    std::unique_ptr<helpertest::HelperProcess> m_helper;
};
} // namespace

TEST_F(InspectorAppTest, OpensFromTheWindowMenuAndComesBackAtTheNextLaunch)
{
    Defaults::shared().saveBool(kFlag, false);
    // First run: not shown at launch; the Window menu opens it; quitting records it open.
    run([](AppDelegate &d) {
        Inspector &inspector = *Inspector::current();
        EXPECT_FALSE(inspector.visible());
        QMenuBar bar;
        d.buildMainMenu(&bar);
        QAction *item = menuItem(bar, "Window", "Flow Inspector");
        ASSERT_NE(item, nullptr);
        item->trigger();
        ASSERT_TRUE(inspector.visible());
        EXPECT_TRUE(inspector.m_inspector->running());
        EXPECT_EQ(ListenerDescriptions(INSPECTOR_KEY), QStringList{"Inspector: INSPECTOR_KEY"});
    });
    EXPECT_TRUE(Defaults::shared().loadBool(kFlag, false));

    // Second run: it reopens at launch; closed (but still made) before the quit, it is
    // recorded closed.
    run([](AppDelegate &d) {
        Inspector &inspector = *Inspector::current();
        ASSERT_TRUE(inspector.visible());
        EXPECT_TRUE(inspector.m_inspector->running());
        inspector.m_inspector->close();
        EXPECT_FALSE(inspector.m_inspector->running());
        EXPECT_TRUE(inspector.m_inspector);
    });
    EXPECT_FALSE(Defaults::shared().loadBool(kFlag, true));

    // Third run: stays closed.
    run([](AppDelegate &) { EXPECT_FALSE(Inspector::current()->visible()); });
}

PATHLARK_APP_TEST_MAIN()
