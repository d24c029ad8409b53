// The DNS server benchmark's part of the application: its window. Called once by the shell
// before it starts.
#pragma once

void installDNSPerf();
