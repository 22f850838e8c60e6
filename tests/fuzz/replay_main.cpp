// Runs files through the same checks as the fuzzer, without the fuzzer: each argument is a file
// or a directory of files. For the ordinary build and for replaying a crash the fuzzer kept.
#include "tests/fuzz/job_check.h"
#include "tests/fuzz/replay_files.h"

int main(int argc, char** argv)
{
    return replay_files(argc, argv, "bitmaps", run_job_and_check);
}
