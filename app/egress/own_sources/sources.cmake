velmora_logic_sources(
  user_subscription.cpp user_subscription.h
  user_subscription_chain_exit.cpp
  user_subscription_errors.h
  user_subscription_service.cpp user_subscription_service.h
  user_subscription_storage.cpp user_subscription_storage.h
)
