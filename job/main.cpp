/*
 * Sets up the process, runs the job, exits with its status.
 */
#include "job/run_job.h"
#include "platform/interfaces/process.h"

int main(int argc, char** argv)
{
    start_process();
    end_process(run_job(argc, argv));
}
