// The tool-run request key.
#include "ActionArgs.h"

const QString ACTION_KEY = QStringLiteral("ActionWindow.action");
