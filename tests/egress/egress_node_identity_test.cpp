// The stable node identity of the egress journal.

#include "app/egress/egress_node_identity.h"
#include "app/runtime/app_error.h"

#include <gtest/gtest.h>

namespace {

ServerNode node(const QString& name, const QString& server, Json options = Json::object())
{
    return ServerNode(server, name, 443, QStringLiteral("vless"), std::move(options));
}

TEST(EgressNodeIdentity, APanelIdNamesTheNodeElseItsProtocolAddressPortAndName)
{
    const QString device = QStringLiteral(" device-1 ");
    const QString panel = QStringLiteral("4b4acf56cb32651f7c95e940ca7a938b5732f289dc5e8720f88efe40680dbe4a");
    EXPECT_EQ(egressStableNodeId(node(QStringLiteral("Tokyo 1"), QStringLiteral("a.example"), { { "node_id", "N-42" } }), device), panel);
    EXPECT_EQ(egressStableNodeId(node(QStringLiteral("Osaka"), QStringLiteral("b.example"), { { "node_id", " N-42 " } }), device), panel)
        << "the same panel id at another address is the same node";
    EXPECT_EQ(
        egressStableNodeId(node(QStringLiteral("x"), QStringLiteral("c.example"), { { "cored_id", "  " }, { "node_id", "N-42" } }), device),
        panel)
        << "a blank cored_id gives way to node_id";
    EXPECT_EQ(egressStableNodeId(node(QStringLiteral("x"), QStringLiteral("c.example"), { { "id", "N-42" } }), device), panel);

    const QString plain = QStringLiteral("d4db2edc61e7bff7b2d6803caf49913f9e55839932e9f4e094f61f53be4c5f6e");
    EXPECT_EQ(egressStableNodeId(node(QStringLiteral("Tokyo 1"), QStringLiteral("a.example")), device), plain);
    EXPECT_NE(egressStableNodeId(node(QStringLiteral("Tokyo 2"), QStringLiteral("a.example")), device), plain) << "the name is part of it";
}

TEST(EgressNodeIdentity, ABlankDeviceIdentifierIsRefused)
{
    try {
        egressStableNodeId(node(QStringLiteral("n"), QStringLiteral("a.example")), QStringLiteral("  "));
        ADD_FAILURE() << "no error";
    } catch (const ArgumentError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("scope cannot be empty"));
    }
}

} // namespace
