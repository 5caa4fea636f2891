#include "app/routing/rule_sets/rule_subscription_user_message.h"

#include "app/routing/routing_errors.h"
#include "app/transport/encrypted_http_errors.h"

QString ruleSubscriptionUserMessage(const RuleSubscriptionException& error)
{
    switch (error.serviceCode()) {
    case 4201:
        return QStringLiteral("URL 格式错误,请检查");
    case 4202:
        return QStringLiteral("URL 指向不允许的地址");
    case 4203:
        return QStringLiteral("无法连接到规则源,稍后再试");
    case 4204:
        return QStringLiteral("规则源返回错误");
    case 4205:
        return QStringLiteral("无法解析,请确认是规则集格式");
    case 4206:
        return QStringLiteral("规则集太大(限 10 MB)");
    case 4207:
        return QStringLiteral("规则太多,已截断到 200,000 条");
    case 4208:
        return QStringLiteral("已达上限,请先停用或删除再添加");
    case 4209:
        return QStringLiteral("此 URL 不允许添加");
    case 4210:
        return QStringLiteral("预览已过期,请重新解析");
    case 4211:
        return QStringLiteral("此默认规则组不存在");
    case 4212:
        return QStringLiteral("包含当前客户端不支持的规则类型，未导入以避免改变分流语义");
    case 4213:
        return QStringLiteral("操作过于频繁，请稍后重试");
    default:
        break;
    }
    const QString message = error.message().trimmed();
    return message.isEmpty() ? QStringLiteral("未知错误(%1)").arg(error.serviceCode()) : error.message();
}

bool isRuleOperationUnsupported(const std::exception_ptr& error)
{
    if (!error)
        return false;
    try {
        std::rethrow_exception(error);
    } catch (const EncryptedHttpException& e) {
        return e.serviceCode() == 1004;
    } catch (...) {
    }
    const QString text = routingErrorText(error);
    return text.contains(QStringLiteral("未知的 Action")) || text.contains(QStringLiteral("(1004)"));
}
