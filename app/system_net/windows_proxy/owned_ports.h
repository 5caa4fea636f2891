#pragma once

// The local listener ports of the connection that owns a proxy setting: a setting naming
// either port on a loopback host is the client's own.
struct OwnedPorts {
    int http = 21081;
    int socks = 21080;
};
