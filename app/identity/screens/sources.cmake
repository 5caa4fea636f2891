velmora_screen_sources(
  device_management_page.cpp device_management_page.h
)
