// Where the application keeps files: the cache directory and the bundled resources
// (<prefix>/share/pathlark, or build/share/pathlark in a build tree; PATHLARK_SHARE_DIR
// overrides both).
#pragma once

#include <QString>

#include <optional>

namespace Path
{
// The cache directory (created when missing); none when it cannot be made.
std::optional<QString> cache();
// The resource directory in use.
QString resourceDir();
// "name.type" (or "name" when type is empty) among the resources; none when absent.
std::optional<QString> resource(const QString &name, const QString &type = {});
// A script among the resources ("scripts/name" or "name"); none when absent.
std::optional<QString> script(const QString &name);
// Where save and open panels start: the user's documents folder when it exists, else the home
// folder (never the process's working directory).
QString documents();
} // namespace Path
