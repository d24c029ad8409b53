// A test suite whose tests reach one real helper through PathlarkHelper::shared(): the helper is
// started (as root, in the current namespace) before the suite's first test and ended after its
// last.
#pragma once

#include "HelperProcess.h"
#include "PathlarkHelper.h"

#include <QString>

#include <gtest/gtest.h>

namespace helpertest
{

class PathlarkHelperSuite : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_helper = new HelperProcess("");
        ASSERT_TRUE(PathlarkHelper::shared().start(QString::fromStdString(s_helper->socket())));
    }
    static void TearDownTestSuite()
    {
        PathlarkHelper::shared().shutdown();
        delete s_helper;
        s_helper = nullptr;
    }

    static inline HelperProcess *s_helper = nullptr;
};

} // namespace helpertest
