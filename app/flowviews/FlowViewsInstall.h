// The flow views' part of the application: the Flow Distribution and Flow Usage windows. Called
// once by the shell before it starts.
#pragma once

void installFlowViews();
