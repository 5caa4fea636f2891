velmora_boot_sources(
  app_error.cpp app_error.h
)
velmora_logic_sources(
  clock.cpp clock.h
  data_size.cpp data_size.h
  exception_message.cpp exception_message.h
  exception_type_name.cpp exception_type_name.h
  future.h
  invalid_close_code.h
  json.cpp json.h
  json_readers.cpp json_readers.h
  json_size.h
  local_time.cpp local_time.h
  ordered_worker.h
  serial_lock.h
  settled.h
  spawn.cpp spawn.h
  timeout.h
  timer_queue.cpp timer_queue.h
  virtual_clock.cpp virtual_clock.h
  worker.cpp worker.h
  worker_executor.h
)
