// The chat image exchange over the transport's front door against a loopback server: the
// reply's limit, the whole exchange's time limit on virtual time, and close().

#include "app/runtime/spawn.h"
#include "app/support/cs_image_http.h"
#include "app/transport/transport_state_error.h"
#include "tests/support/fixtures.h"
#include "tests/transport/scripted_http_server.h"

#include <gtest/gtest.h>

#include <QPointer>

using namespace std::chrono_literals;

namespace {

class CsImageHttpTest : public VirtualTimeTest {
protected:
    CsImageHttpRequest request(QByteArray method = "GET")
    {
        CsImageHttpRequest r;
        r.method = method;
        r.url = QUrl(server.url(QStringLiteral("/api/v3/client/cs/image")));
        r.headers = { { "X-CS-Seq", "7" } };
        r.replyLimit = 16;
        r.connectionTimeout = 20s;
        return r;
    }
    Future<CsImageHttpReply> exchange(CsImageHttpRequest r) { return toFuture(http->exchange(std::move(r))); }

    ScriptedHttpServer server;
    std::unique_ptr<CsImageHttp> http = CsImageHttp::create();
};

TEST_F(CsImageHttpTest, AnAnswerWithinItsLimitComesBackWithItsStatus)
{
    server.setHandler([](QTcpSocket* socket, const ReceivedRequest& r) { socket->write(ScriptedHttpServer::reply(201, "got " + r.body)); });
    CsImageHttpRequest upload = request("POST");
    upload.body = QByteArray("jpeg");
    const Future<CsImageHttpReply> f = exchange(upload);
    ASSERT_TRUE(waitUntilReady(f));
    EXPECT_EQ(f.result().status, 201);
    EXPECT_EQ(f.result().body, QByteArray("got jpeg"));
    EXPECT_FALSE(f.result().overLimit);
    EXPECT_EQ(server.requests()[0].header("X-CS-Seq"), "7");
}

TEST_F(CsImageHttpTest, AnAnswerOverItsLimitIsCutOff)
{
    server.setHandler([](QTcpSocket* socket, const ReceivedRequest&) {
        socket->write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + QByteArray(17, 'x'));
        socket->disconnectFromHost();
    });
    const Future<CsImageHttpReply> f = exchange(request());
    ASSERT_TRUE(waitUntilReady(f));
    EXPECT_TRUE(f.result().overLimit);
    EXPECT_EQ(f.result().status, 200);
    EXPECT_TRUE(f.result().body.isEmpty());
}

TEST_F(CsImageHttpTest, TheWholeExchangeEndsAtItsTimeLimitAndCloseEndsItAtOnce)
{
    QList<QPointer<QTcpSocket>> held;
    server.setHandler([&held](QTcpSocket* socket, const ReceivedRequest&) {
        held << socket;
        socket->write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab");
    });
    const Future<CsImageHttpReply> slow = exchange(request());
    ASSERT_TRUE(waitUntilTrue([&] { return held.size() == 1; }));
    QCoreApplication::processEvents();
    advance(19999ms);
    QCoreApplication::processEvents();
    EXPECT_FALSE(slow.isReady());
    advance(1ms);
    ASSERT_TRUE(waitUntilReady(slow));
    EXPECT_THROW(slow.result(), TimeoutError);

    std::unique_ptr<CsImageHttp> other = CsImageHttp::create();
    const Future<CsImageHttpReply> closed = toFuture(other->exchange(request()));
    ASSERT_TRUE(waitUntilTrue([&] { return held.size() == 2; }));
    other->close();
    ASSERT_TRUE(closed.isReady());
    EXPECT_THROW(closed.result(), TransportStateError);
}

} // namespace
