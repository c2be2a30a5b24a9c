/*
** A page of changes handed to the extension in one call, on the connection
** that loaded it:
**
**   SELECT crsql_merge_page(?1);  -- ?1 bound with sqlite3_bind_pointer(
**                                 --   stmt, 1, &page, CRSQL_PAGE_POINTER, 0)
**
** merges page.changes in order, exactly as one INSERT INTO crsql_changes
** per change would with crsql_hold_rows(1) on, and ends the held row at
** the end (crsql_end_row()). It fails with the refusal of the first change
** that fails; what the changes before it wrote is left for the caller's
** transaction to keep or roll back. Every field is read in place during the
** call only; the pointer type keeps SQL text from reaching the function.
*/
#ifndef CRSQLITE_PAGE_H
#define CRSQLITE_PAGE_H

#include <stddef.h>
#include <stdint.h>

#define CRSQL_PAGE_POINTER "crsql_page"

/* One change: the nine columns of crsql_changes. Texts are UTF-8 with their
** lengths; val and site_id are NULL (the SQL NULL) when their pointer is. */
struct crsql_page_change {
  const char* table;
  size_t table_len;
  const char* pk; /* the key as quote() wrote it */
  size_t pk_len;
  const char* cid;
  size_t cid_len;
  const char* val;
  size_t val_len;
  const unsigned char* site_id; /* the bytes, not their hex */
  size_t site_id_len;
  int64_t col_version;
  int64_t db_version;
  int64_t cl;
  int64_t seq;
};

struct crsql_page {
  const struct crsql_page_change* changes;
  size_t count;
};

#endif
