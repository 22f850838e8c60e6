#pragma once

#include <functional>
#include <string>

namespace printer_app {

// The voltena job's platform inside the application: the document is the job's input file, the
// console is collected for the job's messages, and a cancelled job, or a printer that failed,
// is an ESC key. One job at a time, on the thread that set it.
struct BmpJobPlatform {
    std::function<bool()> stop;  // whether the job should end, as ESC ends it
    std::string output_text;  // the standard output, as the voltena command would print it
    std::string error_text;   // the standard error
    int document = -1;
};

// Makes platform the one the job's platform calls reach on this thread, while it lives.
class BmpJobPlatformBinding {
public:
    explicit BmpJobPlatformBinding(BmpJobPlatform& platform);
    ~BmpJobPlatformBinding();
    BmpJobPlatformBinding(const BmpJobPlatformBinding&) = delete;
    BmpJobPlatformBinding& operator=(const BmpJobPlatformBinding&) = delete;
};

}  // namespace printer_app
