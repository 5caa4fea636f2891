/*
 * Turns a remembered login and the typed fields into a plan, without touching a widget itself.
 */
#include "app/auth/remembered_prefill.h"

RememberedPrefill RememberedPrefill::plan(const RememberedLogin& remembered, const QString& typedEmail, const QString& typedPassword)
{
    RememberedPrefill out;
    if (!typedEmail.isEmpty() && typedEmail != remembered.email)
        return out;
    out.apply = true;
    out.tickRemember = true;
    if (typedEmail.isEmpty())
        out.email = remembered.email;
    // A typed password wins, and a missing or empty remembered one leaves the field unwritten.
    if (typedPassword.isEmpty() && remembered.password && !remembered.password->isEmpty())
        out.password = remembered.password;
    return out;
}
