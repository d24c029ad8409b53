// A small GeoLite2 City database for the reader's tests, written once per test suite by
// make_test_mmdb.pl (Debian's MaxMind DB writer for Perl) into a temporary folder; remove()
// closes the reader and deletes the folder.
#pragma once

#include "mmdb.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace lookuptest
{

struct TestCityDb {
    std::string dir;  // the temporary folder, for other files of the test
    std::string path; // the database in it

    // Fails the calling set-up when the database cannot be written.
    void make(const char *tag)
    {
        std::string tmpl = "/tmp/pathlark-" + std::string(tag) + "-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        path = dir + "/test-city.mmdb";
        const std::string cmd = "perl '" PATHLARK_TEST_SOURCE "/make_test_mmdb.pl' '" + path + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    void remove()
    {
        mmdb_close();
        if (!dir.empty())
            std::system(("rm -rf '" + dir + "'").c_str());
    }
};

} // namespace lookuptest
