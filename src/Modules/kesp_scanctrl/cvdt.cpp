/* The data-type table: the engine's data-type pairs (major, minor) mapped to a MIME type,
 * the extensions a file of the type is expected to carry and the extensions that name
 * the type.
 *
 * The built-in table (220 rows) is constant data and always present. An override file
 * (dt.ini) may change rows and append rows: the table in effect then is a heap copy of
 * the built-in rows with the file's changes, owned here; a reset frees it and points at
 * the built-in table again. Rows of one major with a specific minor stand before that
 * major's row with minor -1, and lookups take the first row that fits, so the order of
 * the rows is part of the table.
 *
 * The override file: a "[DataTypeTable]" section (header compared ignoring case) of lines
 * "major<TAB>minor<TAB>MIME<TAB>expected<TAB>extensions", runs of tabs counting as one
 * separator; a "[KxaObjectTypeTable]" section and lines before any section are ignored.
 * A line equal to a listed key replaces that row's texts, another key appends a row. The
 * first invalid line (fewer than five fields, a key that is not a decimal number, a line
 * longer than the reader's 4095 bytes) ends the reading; the rows changed before it stay.
 *
 * Written only while the module initialises or ends; scans read it without a lock. */
#define SCANCTRL_LOG_SRC "cvdt"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kespcommon/kesp_file.h"
#include "scanctrl_internal.h"
#include "scanctrl_log.h"

namespace {

/* Longest line of the override file, its terminator included. */
constexpr size_t kLineSize = 4096;
/* Fields of a table line. */
constexpr int kFieldCount = 5;
// The header line that turns table lines on. It is compared with g_ascii_strcasecmp after the line
// end is cut, so "[datatypetable]" also matches, but a header with blanks around it does not.
const char kTableSection[] = "[DataTypeTable]";
// Matching this header turns table lines off again. Any other bracketed line inside the table
// section is split as a table line, gives fewer than five fields and so ends the reading.
const char kIgnoredSection[] = "[KxaObjectTypeTable]";

// Each row is {major, minor, MIME type, expected extensions, extension list}; an extension text is
// either "*" or names between semicolons such as ";doc;dot;". Specific-minor rows stand before
// their major's -1 row, e.g. 4045/1 to 4045/3 before 4045/-1, and 4003/3 ahead of 4003/-1 even
// with 4004 between them.
const scanctrl_dt_row kBuiltinTable[] = {
    {-2, -1, "unknown/unknown", "*", "*"},
    {1, 6, "application/vnd.ms-outlook", ";msg;", ";msg;"},
    {1, 7, "application/vnd.ms-publisher", ";pub;", ";pub;"},
    {1, -1, "application/msword", ";doc;dot;", ";doc;dot;"},
    {2, -1, "application/vnd.ms-powerpoint", ";ppt;pot;pps;ppa;", ";ppt;pot;pps;ppa;"},
    {3, -1, "application/octet-stream", "*", "*"},
    {4, -1, "application/vnd.ms-excel", ";xls;xlt;xla;", ";xls;xlt;xla;"},
    {5, -1, "application/com", ";com;", ";com;"},
    {-1, 11, "application/octet-stream", "*", ";com;"},
    {6, -1, "image/ico", ";ico;", ";ico;"},
    {7, -1, "application/octet-stream", "*", ";exe;com;"},
    {8, -1, "application/octet-stream", "*", "*"},
    {9, -1, "application/octet-stream", "*", "*"},
    {10, -1, "image/x-pcx", ";pcx;", ";pcx;"},
    {11, -1, "application/x-cpio", "*", "*"},
    {12, -1, "image/ppm", ";ppm;", ";ppm;"},
    {13, -1, "application/octet-stream", "*", "*"},
    {14, -1, "application/octet-stream", "*", "*"},
    {15, -1, "application/x-arc-compressed", ";arc;", ";arc;"},
    {16, -1, "application/octet-stream", "*", "*"},
    {17, -1, "application/octet-stream", "*", "*"},
    {18, -1, "text/plain", "*", ";txt;msg;"},
    {19, -1, "application/octet-stream", "*", "*"},
    {20, -1, "application/x-tar", ";tar;", ";tar;"},
    {21, -1, "application/octet-stream", "*", "*"},
    {22, -1, "video/x-fli", ";fli;", ";fli;"},
    {23, -1, "unknown/unknown", "*", "*"},
    {24, -1, "application/octet-stream", "*", "*"},
    {25, -1, "application/rar", ";rar;", ";rar;"},
    {26, -1, "application/msaccess", ";mdb;", ";mdb;"},
    {27, -1, "application/octet-stream", "*", "*"},
    {28, 1, "text/html", "*",
     ";dhtm;dhtml;htm;html;htx;sht;shtm;shtml;stml;xht;xhtm;xhtml;xml;txt;"},
    {28, -1, "text/plain", "*", ";txt;msg;"},
    {29, -1, "text/plain", "*", "*"},
    {30, -1, "application/msword", ";doc;dot;", ";doc;dot;"},
    {31, -1, "video/x-ms-asf", ";asf;", ";asf;"},
    {32, -1, "video/quicktime", ";mp4;qt;", ";mp4;qt;"},
    {33, -1, "video/mpeg", "*", "*"},
    {34, -1, "image/png", ";png;", ";png;"},
    {35, -1, "application/octet-stream", "*", "*"},
    {36, -1, "application/octet-stream", "*", "*"},
    {37, -1, "image/x-pict", ";pct;", ";pct;"},
    {38, -1, "application/octet-stream", "*", "*"},
    {39, -1, "application/postscript", ";ai;", ";ai;"},
    {40, -1, "audio/x-aiff", ";aiff;aif;aifc;", ";aiff;aif;aifc;"},
    {41, -1, "application/octet-stream", "*", "*"},
    {42, -1, "application/octet-stream", "*", "*"},
    {43, -1, "application/octet-stream", "*", "*"},
    {44, -1, "application/octet-stream", "*", "*"},
    {45, -1, "application/octet-stream", "*", "*"},
    {46, -1, "application/octet-stream", "*", "*"},
    {47, -1, "application/octet-stream", "*", "*"},
    {48, -1, "application/octet-stream", "*", "*"},
    {49, -1, "application/octet-stream", "*", "*"},
    {51, -1, "application/octet-stream", "*", "*"},
    {52, -1, "application/octet-stream", "*", "*"},
    {53, -1, "application/octet-stream", "*", "*"},
    {54, -1, "application/x-director", ";dcr;", ";dcr;"},
    {57, -1, "application/octet-stream", "*", "*"},
    {58, 0, "image/vnd.dwg", ";dwg;", ";dwg;"},
    {58, 1, "image/vnd.dwg", ";dwg;", ";dwg;"},
    {58, -1, "application/octet-stream", "*", "*"},
    {61, -1, "application/octet-stream", "*", "*"},
    {65, -1, "application/octet-stream", "*", "*"},
    {66, -1, "application/octet-stream", "*", "*"},
    {68, -1, "application/octet-stream", "*", "*"},
    {69, -1, "application/octet-stream", "*", "*"},
    {70, -1, "application/octet-stream", "*", "*"},
    {71, -1, "text/plain", "*", "*"},
    {72, -1, "application/octet-stream", "*", "*"},
    {74, -1, "application/octet-stream", "*", "*"},
    {75, -1, "application/octet-stream", "*", "*"},
    {76, -1, "application/octet-stream", "*", "*"},
    {78, -1, "application/octet-stream", "*", "*"},
    {79, -1, "application/octet-stream", "*", "*"},
    {80, -1, "application/octet-stream", "*", "*"},
    {81, -1, "application/octet-stream", "*", "*"},
    {83, -1, "application/octet-stream", "*", "*"},
    {84, -1, "application/octet-stream", "*", "*"},
    {85, -1, "application/octet-stream", "*", "*"},
    {86, -1, "application/octet-stream", "*", "*"},
    {87, -1, "audio/x-realaudio", ";ra;", ";ra;"},
    {90, -1, "application/octet-stream", "*", "*"},
    {92, -1, "application/octet-stream", "*", "*"},
    {94, -1, "video/x-scm", ";scm;", ";scm;"},
    {95, -1, "application/octet-stream", "*", "*"},
    {96, -1, "application/octet-stream", "*", "*"},
    {97, -1, "application/octet-stream", "*", "*"},
    {98, -1, "application/octet-stream", "*", "*"},
    {99, -1, "application/octet-stream", "*", "*"},
    {100, -1, "application/octet-stream", "*", "*"},
    {101, -1, "application/octet-stream", "*", "*"},
    {102, -1, "application/octet-stream", "*", "*"},
    {103, -1, "application/octet-stream", "*", "*"},
    {104, -1, "application/octet-stream", "*", "*"},
    {106, -1, "application/octet-stream", "*", "*"},
    {107, -1, "application/octet-stream", "*", "*"},
    {109, -1, "application/octet-stream", "*", "*"},
    {110, -1, "image/x-wmf", ";wmf;", ";wmf;"},
    {112, -1, "application/octet-stream", "*", "*"},
    {115, -1, "application/octet-stream", "*", "*"},
    {116, -1, "application/octet-stream", "*", "*"},
    {117, -1, "unknown/unknown", "*", "*"},
    {118, -1, "unknown/unknown", "*", "*"},
    {119, -1, "application/octet-stream", "*", "*"},
    {120, -1, "image/x-cpt", ";cpt;", ";cpt;"},
    {121, -1, "application/x-bzip2", "*", "*"},
    {122, -1, "application/octet-stream", "*", "*"},
    {123, -1, "application/octet-stream", "*", "*"},
    {124, -1, "application/octet-stream", "*", "*"},
    {125, -1, "application/octet-stream", "*", "*"},
    {126, -1, "application/octet-stream", "*", "*"},
    {127, -1, "application/octet-stream", "*", "*"},
    {128, -1, "application/octet-stream", "*", "*"},
    {129, -1, "application/octet-stream", "*", "*"},
    {200, -1, "application/octet-stream", "*", "*"},
    {201, -1, "application/octet-stream", "*", "*"},
    {202, -1, "application/octet-stream", "*", "*"},
    {203, -1, "application/octet-stream", "*", "*"},
    {4000, -1, "application/octet-stream", "*", "*"},
    {4001, -1, "application/octet-stream", "*", "*"},
    {4002, -1, "image/jpeg", ";jpg;jpeg;jpe;jif;jfif;jfi;", ";jpg;jpeg;jpe;jif;jfif;jfi;"},
    {4003, 3, "application/x-silverlight-app", ";xap;", ";xap;"},
    {4004, -1, "audio/basic", ";snd;au;", ";snd;au;"},
    {4003, -1, "application/zip", ";zip;zipx;", ";zip;zipx;"},
    {4005, -1, "application/x-java-class", ";class;", ";class;"},
    {4006, -1, "application/octet-stream", "*", "*"},
    {4007, -1, "application/octet-stream", "*", "*"},
    {4008, -1, "application/octet-stream", "*", "*"},
    {4009, -1, "application/octet-stream", "*", "*"},
    {4010, -1, "application/octet-stream", "*", "*"},
    {4011, -1, "application/octet-stream", "*", "*"},
    {4012, -1, "application/octet-stream", "*", "*"},
    {4013, -1, "application/octet-stream", "*", "*"},
    {4014, -1, "application/octet-stream", "*", "*"},
    {4015, -1, "application/octet-stream", "*", "*"},
    {4016, -1, "application/octet-stream", "*", "*"},
    {4017, -1, "application/octet-stream", "*", "*"},
    {4018, -1, "application/octet-stream", "*", "*"},
    {4019, -1, "application/octet-stream", "*", "*"},
    {4020, -1, "application/octet-stream", "*", "*"},
    {4021, -1, "image/msp", ";msp;", ";msp;"},
    {4022, -1, "image/msp", ";msp;", ";msp;"},
    {4023, -1, "application/octet-stream", "*", "*"},
    {4024, -1, "image/tiff", ";tif;tiff;", ";tif;tiff;"},
    {4025, -1, "application/wordperfect", ";wp;wp5;wp6;wpd;w60;w61;", ";wp;wp5;wp6;wpd;w60;w61;"},
    {4026, -1, "image/x-ras", ";ras;", ";ras;"},
    {4027, -1, "application/octet-stream", "*", "*"},
    {4028, -1, "audio/midi", ";mid;midi;rmi;mdi;kar;", ";mid;midi;rmi;mdi;kar;"},
    {4029, -1, "application/msword", ";doc;dot;", ";doc;dot;"},
    {4030, -1, "application/octet-stream", "*", "*"},
    {4031, -1, "audio/x-mpeg-3", ";mp3;", ";mp3;"},
    {4032, -1, "application/octet-stream", "*", "*"},
    {4033, -1, "application/octet-stream", "*", "*"},
    {4034, -1, "application/octet-stream", "*", "*"},
    {4035, -1, "application/octet-stream", "*", "*"},
    {4036, -1, "application/vnd.rn-realmedia", ";rm;", ";rm;"},
    {4037, -1, "application/octet-stream", "*", "*"},
    {4038, -1, "application/x-shockwave-flash", ";swf;", ";swf;"},
    {4039, -1, "application/octet-stream", "*", "*"},
    {4040, -1, "application/octet-stream", "*", "*"},
    {4041, -1, "application/octet-stream", "*", "*"},
    {4042, -1, "application/octet-stream", "*", "*"},
    {4043, -1, "application/postscript", ";ps;", ";ps;"},
    {4044, -1, "application/octet-stream", "*", "*"},
    {4045, 1, "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
     ";docx;dotx;docm;dotm;", ";docx;dotx;docm;dotm;"},
    {4045, 2, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
     ";xlsx;xltx;xlsm;xltm;xlam;xlsb;", ";xlsx;xltx;xlsm;xltm;xlam;xlsb;"},
    {4045, 3, "application/vnd.openxmlformats-officedocument.presentationml.presentation",
     ";pptx;potx;ppsx;ppam;pptm;potm;ppsm;", ";pptx;potx;ppsx;ppam;pptm;potm;ppsm;"},
    {4045, -1, "application/octet-stream", "*", "*"},
    {4046, -1, "image/vnd.ms-modi", ";mdi;", ";mdi;"},
    {4047, -1, "video/x-flv", ";flv;", ";flv;"},
    {4048, -1, "application/vnd.oasis.opendocument", ";odf;", ";odf;"},
    {4049, -1, "application/java-archive", ";jar;zip;", ";jar;zip;"},
    {4050, -1, "application/octet-stream", "*", "*"},
    {6000, -1, "application/octet-stream", "*", "*"},
    {6001, -1, "application/octet-stream", "*", "*"},
    {6002, -1, "text/plain", "*", "*"},
    {6003, -1, "application/octet-stream", "*", "*"},
    {6004, -1, "application/octet-stream", "*", "*"},
    {6005, -1, "image/gif", ";gif;", ";gif;"},
    {6006, -1, "application/octet-stream", "*", "*"},
    {6007, -1, "application/postscript", ";ps;", ";ps;"},
    {6008, -1, "application/rtf", ";rtf;", ";rtf;"},
    {6010, -1, "text/plain", "*", "*"},
    {6011, -1, "application/octet-stream", "*", "*"},
    {6012, -1, "application/octet-stream", "*", "*"},
    {6013, -1, "application/octet-stream", "*", "*"},
    {6014, -1, "audio/x-voc", ";voc;", ";voc;"},
    {6015, -1, "application/pdf", ";pdf;", ";pdf;"},
    {6016, -1, "application/octet-stream", "*", "*"},
    {6017, -1, "application/octet-stream", "*", "*"},
    {6018, -1, "application/octet-stream", "*", "*"},
    {6019, -1, "application/octet-stream", "*", "*"},
    {2000, -1, "application/octet-stream", "*", "*"},
    {2001, -1, "image/bmp", ";bmp;", ";bmp;"},
    {2002, -1, "application/octet-stream", "*", "*"},
    {2003, -1, "application/x-gzip", "*", "*"},
    {2004, -1, "application/octet-stream", "*", "*"},
    {2005, -1, "application/octet-stream", "*", "*"},
    {1000, -1, "application/octet-stream", "*", "*"},
    {-1, 1, "application/javascript", ";js;jsxinc;jsx;", ";js;jsxinc;jsx;"},
    {-1, 2, "application/ecmascript", ";es;", ";es;"},
    {-1, 4, "application/sar", ";sar;", ";sar;"},
    {-1, 5, "application/x-alf", ";alf;", ";alf;"},
    {-1, 6, "application/x-otf", ";otf;", ";otf;"},
    {-1, 7, "application/x-kep", ";kep;", ";kep;"},
    {-1, 8, "application/x-sim", ";sim;", ";sim;"},
    {-1, 9, "application/x-sapshortcut", ";sap;sapc;", ";sap;sapc;"},
    {-1, 10, "text/xml", "*",
     ";dhtm;dhtml;htm;html;htx;sht;shtm;shtml;stml;xht;xhtm;xhtml;xml;txt;"},
    {1003, 1, "text/xml", "*",
     ";dhtm;dhtml;htm;html;htx;sht;shtm;shtml;stml;xht;xhtm;xhtml;xml;txt;"},
    {1003, 2, "text/xml", "*",
     ";dhtm;dhtml;htm;html;htx;sht;shtm;shtml;stml;xht;xhtm;xhtml;xml;txt;"},
    {1003, 3, "text/xml", "*",
     ";dhtm;dhtml;htm;html;htx;sht;shtm;shtml;stml;xht;xhtm;xhtml;xml;txt;"},
    {1003, -1, "text/xml", "*",
     ";dhtm;dhtml;htm;html;htx;sht;shtm;shtml;stml;xht;xhtm;xhtml;xml;txt;"},
    {-1, 12, "image/svg+xml", ";svg;", ";svg;"},
    {-1, 13, "text/xsl", ";xsl;", ";xsl;"},
    {-1, 14, "application/x-vbs", "*", "*"},
    {-1, 15, "application/xhtml+xml", "*",
     ";dhtm;dhtml;htm;html;htx;sht;shtm;shtml;stml;xht;xhtm;xhtml;xml;txt;"},
    {-1, 16, "text/csv", "*", ";csv;txt;"},
    {-1, 17, "application/hta", ";hta;", ";hta;"},
    {1006, -1, "font/ttf", ";ttf;", ";ttf;"},
};
// The row count is derived from the array's size, and the static_assert fails the build if the
// array holds any number of rows other than 220.
constexpr unsigned long kBuiltinRows = sizeof(kBuiltinTable) / sizeof(kBuiltinTable[0]);
static_assert(kBuiltinRows == 220, "built-in data-type table");

/* The heap copy in effect, or none; its capacity in rows (g_ulNumOfDtTable in use). */
scanctrl_dt_row *g_heap_table = nullptr;
// Counts allocated rows; only the first g_ulNumOfDtTable are filled, rows past them are
// uninitialised after a grow, and both pointer and capacity are null or zero whenever no heap copy
// exists.
unsigned long g_heap_capacity = 0;

// Frees the three texts of one heap row and nulls them. free(NULL) does nothing, so a partly
// filled row from calloc can be passed; rows of kBuiltinTable, whose texts are literals, must
// never reach here.
void free_row_texts(scanctrl_dt_row *row)
{
    free(const_cast<char *>(row->mime_type));
    free(const_cast<char *>(row->ext_expected));
    free(const_cast<char *>(row->ext_list));
    row->mime_type = row->ext_expected = row->ext_list = nullptr;
}

/* Makes the heap copy of the rows in effect. False when memory is short: for the array,
 * the table stays as it was; for a text, the built-in table is back. */
bool make_heap_copy()
{
    // calloc zeroes every row, so texts not yet copied are null, which the failure loop below
    // relies on. The source is DataTypeTable, which InitDataTypeTable has just reset to the
    // built-in rows.
    auto *rows = static_cast<scanctrl_dt_row *>(calloc(g_ulNumOfDtTable, sizeof(scanctrl_dt_row)));
    if (rows == nullptr)
        return false;
    for (unsigned long i = 0; i < g_ulNumOfDtTable; i++) {
        rows[i].major = DataTypeTable[i].major;
        rows[i].minor = DataTypeTable[i].minor;
        rows[i].mime_type = strdup(DataTypeTable[i].mime_type);
        rows[i].ext_expected = strdup(DataTypeTable[i].ext_expected);
        rows[i].ext_list = strdup(DataTypeTable[i].ext_list);
        if (rows[i].mime_type == nullptr || rows[i].ext_expected == nullptr ||
            rows[i].ext_list == nullptr) {
            // Frees rows 0 to i, the failing row included, since one or two of its texts may have
            // been copied before the third failed.
            for (unsigned long j = 0; j <= i; j++)
                free_row_texts(&rows[j]);
            free(rows);
            // g_heap_table is still null here, so this only points the globals at the built-in
            // table and restores its row count.
            ResetDataTypeTable(nullptr);
            return false;
        }
    }
    // The globals switch only after every row is copied, so DataTypeTable never points at a
    // half-built array.
    g_heap_table = rows;
    g_heap_capacity = g_ulNumOfDtTable;
    DataTypeTable = rows;
    return true;
}

/* One line of the file, at most kLineSize - 1 bytes without its line feed. */
enum class LineRead { Line, TooLong, End };

// Reads with getc up to a line feed, so a last line without one still counts. Example: 4095 bytes
// then '\n' gives Line; a 4096th byte hits the length check, the rest of the line is read and
// dropped, and TooLong comes back with the first 4095 bytes. End comes only at EOF with nothing
// read, so an empty line mid-file is an empty Line.
LineRead read_line(FILE *file, char *line)
{
    size_t length = 0;
    int c;
    while ((c = getc(file)) != EOF && c != '\n') {
        if (length == kLineSize - 1) {
            while ((c = getc(file)) != EOF && c != '\n') {
            }
            line[length] = '\0';
            return LineRead::TooLong;
        }
        line[length++] = static_cast<char>(c);
    }
    line[length] = '\0';
    if (c == EOF && length == 0)
        return LineRead::End;
    return LineRead::Line;
}

/* A key field: optional blanks, a decimal number within 32 bits, optional blanks. */
bool parse_key(const char *text, int32_t *value)
{
    // errno is cleared because strtol only sets it on overflow. Examples: " 58 " gives 58 and "-1"
    // gives -1; "" or "x" fail because end stays at text, and "12a" fails on the trailing letter.
    errno = 0;
    char *end = nullptr;
    long number = strtol(text, &end, 10);
    // The INT32 bounds matter where long has 64 bits: "3000000000" parses there without ERANGE but
    // is rejected here. strtol itself skips leading white space and accepts a sign.
    if (end == text || errno != 0 || number < INT32_MIN || number > INT32_MAX)
        return false;
    // Only spaces may trail the number; tabs never reach here because split_fields cuts at them.
    while (*end == ' ')
        end++;
    if (*end != '\0')
        return false;
    *value = static_cast<int32_t>(number);
    return true;
}

// Lowers ASCII letters in place with GLib's g_ascii_tolower; other bytes stay as they are.
void lower_case(char *text)
{
    for (; *text != '\0'; text++)
        *text = g_ascii_tolower(*text);
}

/* Splits line in place at tab runs into at most kFieldCount fields; the field count. */
int split_fields(char *line, const char *fields[kFieldCount])
{
    // Example: "\t1\t\t-1\tx/y\t*\t*" gives the five fields "1", "-1", "x/y", "*", "*", as leading
    // tabs and tab runs are skipped; spaces do not separate. After the fifth field its ending tab
    // is cut and the rest of the line is dropped, so extra fields are ignored rather than
    // rejected.
    int count = 0;
    char *p = line;
    while (count < kFieldCount) {
        while (*p == '\t')
            p++;
        if (*p == '\0')
            break;
        fields[count++] = p;
        while (*p != '\0' && *p != '\t')
            p++;
        // A line that ends early returns the fields found so far; the caller rejects any count
        // below five.
        if (*p == '\0')
            break;
        *p++ = '\0';
    }
    return count;
}

// Ok: a row was replaced or appended. Skipped: growing the array failed, the line is dropped and
// reading goes on. Failed: the table is built-in again and reading must stop.
enum class Applied { Ok, Skipped, Failed };

/* Applies one table line to the heap copy. Failed: a text copy failed and the built-in
 * table is back. */
Applied apply_row(int32_t major, int32_t minor, const char *mime, const char *expected,
                  const char *extensions)
{
    // Linear search over the rows in use for an exact (major, minor) match; only the first match
    // changes, so repeated lines for one key leave the last line's texts.
    for (unsigned long i = 0; i < g_ulNumOfDtTable; i++) {
        scanctrl_dt_row *row = &g_heap_table[i];
        if (row->major != major || row->minor != minor)
            continue;
        // All three copies are made before the old texts are freed, so on failure the row still
        // holds valid texts until the reset frees the whole copy.
        char *new_mime = strdup(mime);
        char *new_expected = strdup(expected);
        char *new_list = strdup(extensions);
        if (new_mime == nullptr || new_expected == nullptr || new_list == nullptr) {
            SCANCTRL_LOG(KESP_LOG_NOTICE,
                         "[SCAN] SetupDataTypeTable(): DataTypeTable[%d] = '%s','%s','%s' failed\n",
                         static_cast<int>(i), mime, expected, extensions);
            free(new_mime);
            free(new_expected);
            free(new_list);
            // The reset frees g_heap_table, so no caller may touch the heap copy after Failed.
            ResetDataTypeTable(nullptr);
            return Applied::Failed;
        }
        free_row_texts(row);
        row->mime_type = new_mime;
        row->ext_expected = new_expected;
        row->ext_list = new_list;
        return Applied::Ok;
    }
    // Doubling example: the first append to a 220-row copy grows it to 440 rows, leaving room for
    // 219 more appends before the next realloc.
    if (g_ulNumOfDtTable == g_heap_capacity) {
        unsigned long capacity = g_heap_capacity * 2;
        auto *grown = static_cast<scanctrl_dt_row *>(
            realloc(g_heap_table, capacity * sizeof(scanctrl_dt_row)));
        // realloc keeps the old block on failure, so the table stays valid and only this line is
        // lost.
        if (grown == nullptr)
            return Applied::Skipped;
        g_heap_table = grown;
        g_heap_capacity = capacity;
        DataTypeTable = grown;
    }
    // New rows go after every existing row, so an appended row stands behind any row of its major
    // with minor -1.
    scanctrl_dt_row *row = &g_heap_table[g_ulNumOfDtTable];
    row->major = major;
    row->minor = minor;
    row->mime_type = strdup(mime);
    row->ext_expected = strdup(expected);
    row->ext_list = strdup(extensions);
    if (row->mime_type == nullptr || row->ext_expected == nullptr || row->ext_list == nullptr) {
        SCANCTRL_LOG(KESP_LOG_NOTICE,
                     "[SCAN] SetupDataTypeTable(): DataTypeTable[%d] = '%s','%s' failed\n",
                     static_cast<int>(g_ulNumOfDtTable), mime, expected);
        // The failed row lies past g_ulNumOfDtTable, so the reset below would not free its texts;
        // they are freed here first.
        free_row_texts(row);
        ResetDataTypeTable(nullptr);
        return Applied::Failed;
    }
    // The count rises only once all three texts exist, so the reset never meets a counted row with
    // missing texts.
    g_ulNumOfDtTable++;
    return Applied::Ok;
}

/* Reads the override file into the heap copy until its end or its first invalid line. */
void apply_override(FILE *file)
{
    // kLineSize bytes hold read_line's at most kLineSize - 1 bytes plus the terminator.
    char line[kLineSize];
    bool in_table = false;
    for (;;) {
        LineRead read = read_line(file, line);
        if (read == LineRead::End)
            return;
        // Cuts at the first CR or LF, so the CRLF lines DumpDataTypeTable writes compare and split
        // as plain lines; text after a CR in the middle of a line is dropped too.
        line[strcspn(line, "\r\n")] = '\0';
        // Empty lines are skipped in and out of the section; a TooLong line is never empty.
        if (read == LineRead::Line && line[0] == '\0')
            continue;
        if (g_ascii_strcasecmp(line, kTableSection) == 0) {
            in_table = true;
            continue;
        }
        if (g_ascii_strcasecmp(line, kIgnoredSection) == 0) {
            in_table = false;
            continue;
        }
        // Lines outside the table section, too-long ones included, are passed over unchecked.
        if (!in_table)
            continue;
        // Missing fields stay empty strings, so the log below can print all five even for a short
        // line.
        const char *fields[kFieldCount] = {"", "", "", "", ""};
        int count = split_fields(line, fields);
        int32_t major = 0;
        int32_t minor = 0;
        // Any of these ends the whole reading, not just this line; rows changed before it stay in
        // the heap copy.
        if (read == LineRead::TooLong || count < kFieldCount || !parse_key(fields[0], &major) ||
            !parse_key(fields[1], &minor)) {
            SCANCTRL_LOG(KESP_LOG_NOTICE, "[SCAN] Invalid line: '%s','%s','%s','%s','%s'\n",
                         fields[0], fields[1], fields[2], fields[3], fields[4]);
            return;
        }
        // The const_cast writes into line: five fields were found, so each points into the buffer,
        // not at a literal. Only the extension texts are lowered; the MIME text keeps its case.
        lower_case(const_cast<char *>(fields[3]));
        lower_case(const_cast<char *>(fields[4]));
        // After Skipped the loop goes on; after Failed the table is built-in again and reading
        // stops.
        if (apply_row(major, minor, fields[2], fields[3], fields[4]) == Applied::Failed)
            return;
    }
}

}  // namespace

extern "C" {

// Statically initialised, so the built-in table is in effect before any InitDataTypeTable and
// after a failed one.
const scanctrl_dt_row *DataTypeTable = kBuiltinTable;
unsigned long g_ulNumOfDtTable = kBuiltinRows;

// Frees the texts of g_ulNumOfDtTable rows, exactly the filled part of the heap copy, then points
// back at the built-in table. With no heap copy, or when called twice, it only repoints. Returns
// its argument unchanged.
void *ResetDataTypeTable(void *any)
{
    if (g_heap_table != nullptr) {
        for (unsigned long i = 0; i < g_ulNumOfDtTable; i++)
            free_row_texts(&g_heap_table[i]);
        free(g_heap_table);
        g_heap_table = nullptr;
        g_heap_capacity = 0;
    }
    DataTypeTable = kBuiltinTable;
    g_ulNumOfDtTable = kBuiltinRows;
    return any;
}

void InitDataTypeTable(const char *path)
{
    // Resetting first frees any copy from an earlier call, so each call starts from the built-in
    // rows instead of stacking overrides.
    ResetDataTypeTable(nullptr);
    if (path == nullptr)
        return;
    FILE *file = kesp_file_fopen(path, "r");
    if (file == nullptr) {
        // Only open failures that kesp_file_refused accepts are logged; any other failure leaves
        // the built-in table without a message.
        if (kesp_file_refused(errno))
            SCANCTRL_LOG(KESP_LOG_ERR, "data type table %s refused: %s", path,
                         kesp_file_strerror(errno));
        return;
    }
    // The file is opened before the copy is made; if the copy fails the file is closed unread and
    // the built-in table stays.
    if (make_heap_copy())
        apply_override(file);
    fclose(file);
}

// Writes the table in effect in the layout apply_override reads: the section header, then one row
// per line, fields split by single tabs, lines ending in CRLF. A null path does nothing.
void DumpDataTypeTable(const char *path)
{
    if (path == nullptr)
        return;
    FILE *file = fopen(path, "w");
    if (file == nullptr) {
        int error = errno;
        SCANCTRL_LOG(KESP_LOG_NOTICE, "[SCAN] DumpDataTypeTable(): open %s failed: %s", path,
                     g_strerror(error));
        return;
    }
    // Writing stops at the first failed fputs or fprintf, and errno is taken right after it,
    // before fclose can change it.
    bool written = fputs("[DataTypeTable]\r\n", file) >= 0;
    for (unsigned long i = 0; written && i < g_ulNumOfDtTable; i++) {
        const scanctrl_dt_row *row = &DataTypeTable[i];
        written = fprintf(file, "%d\t%d\t%s\t%s\t%s\r\n", row->major, row->minor, row->mime_type,
                          row->ext_expected, row->ext_list) >= 0;
    }
    int error = written ? 0 : errno;
    // A close error is reported only when every write succeeded, so the log names the first
    // failure.
    if (fclose(file) != 0 && written) {
        written = false;
        error = errno;
    }
    if (!written)
        SCANCTRL_LOG(KESP_LOG_NOTICE, "[SCAN] DumpDataTypeTable(): writing %s failed: %s", path,
                     g_strerror(error));
}

}  // extern "C"
