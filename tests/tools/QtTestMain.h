// The main of a Qt widget test process: private XDG folders, Qt offscreen, a QApplication named
// as the application so settings land where the code under test looks for them.
#pragma once

#include "XdgTestDirs.h"
#include "childtest.h"

#include <QApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace testenv
{

inline int runQtWidgetTests(int argc, char **argv)
{
    static QTemporaryDir root;
    useXdgRoot(QFile::encodeName(root.path()));
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Pathlark"));
    return RUN_ALL_TESTS();
}

// The main of a test whose bodies run in a child inside a namespace: the child is the Qt widget
// process, the parent only starts the children and takes their verdicts.
inline int runQtWidgetTestsInChild(const char *childEnv, int argc, char **argv)
{
    if (testnet::inChild(childEnv))
        return runQtWidgetTests(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

} // namespace testenv
