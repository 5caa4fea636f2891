#pragma once

#include "app/runtime/future.h"

#include <qcoro/qcorotask.h>

#include <QNetworkAccessManager>
#include <QNetworkRequest>

// Makes every runtime HTTP client (QNetworkAccessManager) of the process use the
// application's TLS context, a 30 s transfer limit and the application's User-Agent.
// Qt has no process-wide factory hook, so clients are made through createClient() and
// requests through prepare(). Main thread.
class HttpOverrides {
public:
    static constexpr int connectionTimeoutMs = 30000;

    static bool isInstalled();
    static QNetworkAccessManager* createClient(QObject* parent = nullptr);
    // Applies the TLS context, the User-Agent and the time limit to a request.
    static void prepare(QNetworkRequest& request);

    // Installs the overrides and initialises TetherClient; once per process. Start-up
    // awaits it within 2 s.
    static QCoro::Task<void> install();
    // Completed by install(); the authentication gate waits for it.
    static Future<void> transportReady();

    // Forgets the installation and starts a new ready signal, so each test starts from a
    // fresh process's state.
    static void resetForTests();
};
