// Runs files through a document fuzzer's check without the fuzzer: each argument is a file or
// a directory of files. For the ordinary build and for replaying an input the fuzzer kept.
#include "tests/fuzz/document_check.h"
#include "tests/fuzz/replay_files.h"

int main(int argc, char** argv)
{
    return replay_files(argc, argv, "documents", check_document_input);
}
