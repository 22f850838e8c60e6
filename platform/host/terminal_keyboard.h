#pragma once

// Puts the terminal back as the job found it, if the keyboard had changed it.
void restore_terminal();
