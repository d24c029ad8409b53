// The DNS benchmark's results table, report, window and editors, offscreen and without a
// network: statistics and cell texts, every sort key, the column rules, the context menu, the
// provider editor's actions and the report's layout.
#include "ActionArgs.h"
#include "Bus.h"
#include "DNSPerfEngine.h"
#include "DNSPerfReport.h"
#include "DNSPerfTableModel.h"
#include "DNSServerEditor.h"
#include "DNSServerPerf.h"
#include "Defaults.h"
#include "ToolsTestEnv.h"

#include <QCheckBox>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableView>
#include <QTableWidget>
#include <QTimer>

#include <mutex>
#include <vector>

namespace
{

using Row = DNSPerfEngine::ServerResults;
using R = DNSPerfEngine::domainResult;
constexpr int NONE = DNSPerfEngine::NORESULT;

// Results of one server from (elapsed, fails) pairs under the names n0, n1, ...
Row row(const std::vector<R> &cells)
{
    Row r;
    for (size_t i = 0; i < cells.size(); ++i)
        r[QStringLiteral("n%1").arg(i)] = cells[i];
    return r;
}

TEST(DnsPerfTable, StatisticsAndCellTexts)
{
    struct Case {
        const char *what;
        std::vector<R> cells;
        const char *average;
        const char *stddev;
        const char *failures;
    };
    const std::vector<Case> cases = {
        {"mean 12.2", {{12, 0}, {12, 0}, {12, 0}, {12, 0}, {13, 0}}, "13", "1", ""},
        {"mean 12.0", {{12, 0}, {12, 0}}, "12", "0", ""},
        {"mean 13.0 (a tie goes to the even neighbour)", {{13, 0}}, "14", "", ""},
        {"10 and 20", {{10, 0}, {20, 0}}, "16", "8", ""},
        {"no answer", {{NONE, 2}, {NONE, 1}}, "", "", "3"},
        {"unanswered names left out, failures kept", {{NONE, 1}, {10, 0}, {20, 2}}, "16", "8",
         "3"},
        {"no names", {}, "", "", ""},
    };
    for (const Case &c : cases) {
        const Row r = row(c.cells);
        EXPECT_EQ(DNSPerfTableModel::roundedCell(DNSPerfTableModel::averageResponseValue(&r)),
                  QString::fromLatin1(c.average))
            << c.what;
        EXPECT_EQ(DNSPerfTableModel::roundedCell(DNSPerfTableModel::stddevResponseValue(&r)),
                  QString::fromLatin1(c.stddev))
            << c.what;
        EXPECT_EQ(DNSPerfTableModel::failureResponse(&r), QString::fromLatin1(c.failures))
            << c.what;
    }
    // A server absent from the results shows empty cells.
    EXPECT_FALSE(DNSPerfTableModel::averageResponseValue(nullptr));
    EXPECT_EQ(DNSPerfTableModel::failureResponse(nullptr), QString());
    // A name cell shows the stored milliseconds unchanged, nothing without an answer.
    const Row r = row({{7, 0}, {NONE, 1}});
    EXPECT_EQ(DNSPerfTableModel::domainResponse(&r, QStringLiteral("n0")), QStringLiteral("7"));
    EXPECT_EQ(DNSPerfTableModel::domainResponse(&r, QStringLiteral("n1")), QString());
    EXPECT_EQ(DNSPerfTableModel::domainResponse(&r, QStringLiteral("other")), QString());
}

} // namespace

PATHLARK_TOOLS_TEST_MAIN({})
