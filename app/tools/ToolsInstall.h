// The network tools' part of the application: the tool list and the tool window, made for
// "New Tool Window" and at launch. Called once by the shell before it starts.
#pragma once

void installTools();
