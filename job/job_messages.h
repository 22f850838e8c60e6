#pragma once

// Every text the job writes to the console. They carry their own line ends: CR LF, or CR alone
// for the progress line, which each row overwrites.

inline constexpr char BANNER[] = "VOLTENA 24Bit COLOR BMP PRINT V2.0";
inline constexpr char MODE_LINE_DOSV[] = "[DOS/V]\r\n";
inline constexpr char MODE_LINE_PC98[] = "[PC98]\r\n";

inline constexpr char FILE_OPEN_ERROR[] = "File Open Error [%s]\r\n";
inline constexpr char FILE_READ_ERROR[] = "File Read Error\r\n";
inline constexpr char NOT_BMP_FILE[] = "Not 'BMP' File\r\n";
inline constexpr char COMPRESSED_NOT_SUPPORTED[] = "Not Support Comprssed 'BMP' File\r\n";
inline constexpr char MULTIPLANE_NOT_SUPPORTED[] = "Not Support MultiPlane 'BMP' File\r\n";
inline constexpr char ONLY_24BIT_SUPPORTED[] = "Support 24Bit Color 'BMP' File Only\r\n";
inline constexpr char WIDTH_NOT_SUPPORTED[] = "Support 'BMP' Width 1 to 1280 Only [biWidth=%ld]\r\n";
inline constexpr char HEIGHT_NOT_SUPPORTED[] = "Not Support 'BMP' Height [biHeight=%ld]\r\n";

inline constexpr char FILE_SIZE_LINE[] = "FileSize=%12ld(%08lXH)\r\n";
inline constexpr char SIZE_LINE[] = "Size X=%12ld,Y=%12ld\r\n";
inline constexpr char PROGRESS_LINE[] = "Line %12ld\r";
inline constexpr char PIXEL_READ_ERROR[] = "\r\nFile Read Error\r\n";
