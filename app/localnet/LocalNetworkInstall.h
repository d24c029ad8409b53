// The local network layer's part of the application: the Local Network and Wi-Fi Monitor
// windows, and whether Wi-Fi is up for the location service. Called once by the shell before it
// starts.
#pragma once

void installLocalNetwork();
