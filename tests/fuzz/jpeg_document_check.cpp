// The JPEG decoder onto a page (picture_job_check.h).
#include "tests/fuzz/document_check.h"
#include "tests/fuzz/picture_job_check.h"

std::string check_document_input(const uint8_t* data, size_t size)
{
    return print_picture_and_check(PictureFormat::JPEG, data, size);
}
