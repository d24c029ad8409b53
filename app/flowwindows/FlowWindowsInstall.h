// The flow monitor windows' part of the application: the Window menu's flow monitor items, the
// monitors' reopening and stopping, and the statistics inspector. Called once by the shell
// before it starts.
#pragma once

void installFlowWindows();
