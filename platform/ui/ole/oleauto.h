// Automation dates: a DATE is the number of days since 30 December 1899, midnight, with the time of day
// as the fraction (for dates before that day the fraction still counts forwards from midnight:
// -1.25 is 29 December 1899, 06:00).
#pragma once

#include "base/filetime.h"
#include "base/types.h"

using DATE = double;

// Years 100 to 9999; FALSE (output untouched) outside them or for fields out of range. Milliseconds
// are rounded to the nearest second, as the platform does.
int SystemTimeToVariantTime(const SYSTEMTIME* st, DATE* date);
int VariantTimeToSystemTime(DATE date, SYSTEMTIME* st);
