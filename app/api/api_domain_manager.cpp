#include "app/api/api_domain_manager.h"

ApiDomainManager& ApiDomainManager::instance()
{
    static ApiDomainManager manager;
    return manager;
}
