// devservice: the loopback double of the operator's service.

#include <csignal>
#include <cstring>
#include <iostream>
#include <string>

#include <pthread.h>

#include "devservice/dev_service.h"

namespace {

void usage()
{
    std::cerr << "usage: devservice --state-dir DIR [--api-port N] [--doh-port N] [--control-port N]\n"
                 "                  [--ss-port N] [--trojan-port N] [--seed N] [--airport-id ID]\n"
                 "                  [--demo-password TEXT] [--key-lifetime SECONDS] [--transport-enabled]\n"
                 "                  [--state-file FILE] [--middleware-origins N]\n"
                 "Ports 0 (the default) are chosen freely and written to DIR/ports.json.\n";
}

} // namespace

int main(int argc, char** argv)
{
    devservice::DevServiceOptions o;
    try {
        for (int i = 1; i < argc; ++i) {
            std::string a = argv[i];
            auto next = [&]() -> std::string {
                if (i + 1 >= argc)
                    throw std::invalid_argument(a + " needs a value");
                return argv[++i];
            };
            if (a == "--state-dir")
                o.stateDir = next();
            else if (a == "--api-port")
                o.apiPort = std::stoi(next());
            else if (a == "--doh-port")
                o.dohPort = std::stoi(next());
            else if (a == "--control-port")
                o.controlPort = std::stoi(next());
            else if (a == "--ss-port")
                o.shadowsocksPort = std::stoi(next());
            else if (a == "--trojan-port")
                o.trojanPort = std::stoi(next());
            else if (a == "--seed")
                o.seed = std::stoull(next());
            else if (a == "--airport-id")
                o.airportId = next();
            else if (a == "--demo-password")
                o.demoPassword = next();
            else if (a == "--key-lifetime")
                o.keyLifetimeSeconds = std::stoll(next());
            else if (a == "--transport-enabled")
                o.transportEnabled = true;
            else if (a == "--middleware-origins")
                o.middlewareOrigins = std::stoi(next());
            else if (a == "--state-file")
                o.stateFile = next();
            else if (a == "--help" || a == "-h") {
                usage();
                return 0;
            } else {
                throw std::invalid_argument("unknown option " + a);
            }
        }
        if (o.middlewareOrigins < 0 || o.middlewareOrigins > 8)
            throw std::invalid_argument("--middleware-origins is 0..8");
        if (o.stateDir.empty())
            throw std::invalid_argument("--state-dir is required");
        for (int p : { o.apiPort, o.dohPort, o.controlPort, o.shadowsocksPort, o.trojanPort })
            if (p < 0 || p > 65535)
                throw std::invalid_argument("ports are 0..65535");
    } catch (const std::exception& e) {
        std::cerr << "devservice: " << e.what() << "\n";
        usage();
        return 2;
    }

    // Blocked before any thread starts, so every thread inherits the mask and the signals wait
    // for sigwait below: none can arrive between a test of a flag and a sleep, nor land on a
    // server thread.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    if (pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr) != 0) {
        std::cerr << "devservice: cannot block the stop signals\n";
        return 1;
    }
    try {
        devservice::DevService service(o);
        service.start();
        std::cout << service.environmentLines() << "devservice: api " << service.apiOrigin() << ", doh " << service.dohPort()
                  << ", control http://127.0.0.1:" << service.controlPort() << ", state " << o.stateDir.string() << std::endl;
        int received = 0;
        while (sigwait(&stopSignals, &received) != 0) { }
        service.stop();
    } catch (const std::exception& e) {
        std::cerr << "devservice: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
