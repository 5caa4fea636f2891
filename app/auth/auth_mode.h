#pragma once

// The three modes of the sign-in screen, in this order.
enum class AuthMode { login, register_, reset };
