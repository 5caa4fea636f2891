velmora_screen_sources(
    auth_gate_dialogs.cpp auth_gate_dialogs.h
    auth_gate_host.cpp auth_gate_host.h unavailable_screen_view.cpp unavailable_screen_view.h)
