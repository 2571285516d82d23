#pragma once

// The numbers the programs are told on their command lines, read one way by each of them.

// Decimal digits only, from 1 to `largest`, into `value`; false for anything else.
bool parseWholeNumber(const char* text, unsigned largest, unsigned& value);
// A finite decimal number (dB) and nothing after it into `value`; false for anything else.
bool parseFiniteNumber(const char* text, double& value);
