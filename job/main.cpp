#include "job/print_job.h"
#include "port/platform/process.h"

int main(int argc, char** argv)
{
    start_process();
    end_process(print_job(argc, argv));
}
