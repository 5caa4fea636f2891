#pragma once

// The machine's fully qualified DNS name (what "hostname --fqdn" prints): the canonical name
// the resolver gives the host name, else the host name itself; empty when neither is known.
//
// Threads: blocking (it may ask the resolver); run it on a worker.

#include <QString>

QString fullyQualifiedHostName();
