#pragma once

// Writes out what standard output holds back; called at every way out of the process.
void flush_standard_output();
