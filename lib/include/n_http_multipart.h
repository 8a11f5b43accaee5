// multipart/form-data bodies (RFC 7578 over RFC 2046): the boundary out of a
// Content-Type value, a received body split into parts, and a body built from
// a list of parts. Parsing is lenient and never fails half-way: what cannot
// be read is left empty, and a body without its closing delimiter yields the
// parts completed before it; only a body of more parts than the limit is
// refused whole. Results: 0 / -1 for the boundary; new lists and strings that
// the caller frees (n_http_multipart_free, free_nstr), null on failure. Every
// text of a part is its own heap copy.
#pragma once

#include "n_list.h"
#include "n_str.h"

#include <cstddef>

constexpr size_t N_HTTP_MULTIPART_DELIM_MAX = 256;  // boundary length + 2 must stay below this
constexpr size_t N_HTTP_MULTIPART_PARAM_MAX = 31;   // longest "param=" text searched for
// Most parts n_http_parse_multipart accepts. Each part costs a few hundred
// bytes of records for as little as seven bytes of body; no form sends this
// many fields, and a body that holds more is refused (null, logged as ERR
// "multipart body refused: more than 10000 parts").
constexpr size_t N_HTTP_MULTIPART_PARTS_MAX = 10000;

struct N_HTTP_MULTIPART_PART {
    char *name;          // "name" of Content-Disposition; empty when absent
    char *filename;      // "filename"; empty when absent
    char *content_type;  // empty when absent
    N_STR *data;         // the part's bytes; empty when absent
    char *extra;         // written as it stands after the disposition parameters when building; never parsed
};

// The "boundary" parameter of a Content-Type value (parameters split at ';'
// outside double quotes, where a backslash takes the byte after it as in any
// HTTP quoted string; the name matched whole). A value of buf_size bytes or
// more fails whole (-1, buf empty): cut, it would still match the body's
// delimiters as a prefix and split the body in the wrong places.
[[nodiscard]] int n_http_multipart_boundary(const char *content_type, char *buf, size_t buf_size);
// Name and file name come back unescaped (%22, %0D, %0A, %5C and %25 become
// '"', CR, LF, a backslash and '%'; any other '%' stays), the builder's
// escapes undone.
[[nodiscard]] LIST *n_http_parse_multipart(N_STR *body, const char *boundary);
[[nodiscard]] LIST *n_http_parse_multipart_ex(N_STR *body, const char *boundary, size_t max_parts);  // null past max_parts
// Name and file name are written with '"', CR and LF as %22, %0D and %0A, as
// browsers do, so they cannot end their quoted string or start a header line;
// a backslash as %5C, since a reader of quoted strings takes it as an escape;
// and with a '%' that would read as one of those escapes (or as %25) as %25,
// so that the parser gives back exactly the text. The type has only CR and
// LF escaped. Data is written as it stands, so a body whose data holds
// "--" boundary at the start of a line (at the data's start, or after CR or
// LF) is refused (null, logged as ERR "multipart body refused: a part's data
// holds its boundary"): there it would end the part and let the data forge
// parts of its own; so is a boundary that holds CR or LF. Extra is the
// caller's own text and is not checked.
[[nodiscard]] N_STR *n_http_build_multipart(LIST *parts, const char *boundary);
void   n_http_multipart_free(LIST **parts);                 // nulls *parts
void   mp_part_free(N_HTTP_MULTIPART_PART **part);          // nulls *part
[[nodiscard]] char *mp_strndup(const char *src, size_t len);
// The value of the first line "name:" (any case) in head, blanks trimmed; null and 0 when absent.
const char *mp_header_value(const char *head, size_t head_len, const char *name, size_t *value_len);
// One parameter of a disposition value: parameters split at ';' outside
// double quotes, names matched whole without regard to case; null when absent.
[[nodiscard]] char *mp_disp_param(const char *value, size_t value_len, const char *param);
