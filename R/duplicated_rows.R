#' Duplicated, unique and grouped rows of a matrix or data frame
#'
#' `duplicatedRows()` flags each row of a numeric, integer or logical matrix,
#' or of a data frame, that equals an earlier row, scanning from the first
#' row or, with `fromLast = TRUE`, from the last. Rows are compared exactly,
#' value by value, as [duplicated()] compares numbers: `NA` equals `NA`,
#' `NaN` equals `NaN` (whatever its payload), `NA`, `NaN` and every number
#' are distinct from each other, and `-0` equals `0`. `uniqueRows()` keeps
#' the rows that are not duplicated, `rowGroups()` numbers the distinct rows
#' in order of first appearance, and `anyDuplicatedRows()` gives the index
#' of the first repeat, stopping there.
#'
#' A data frame's columns may be double, integer, logical, factor (compared
#' by level), character, `Date` or `POSIXct` vectors; any other column (a
#' list, complex numbers, another class) is an error that names it. Strings
#' are equal when R finds them equal: the same text, in whatever encoding
#' (strings declared as `"bytes"` equal only themselves). On columns that
#' base R compares exactly (all but doubles) the answers are those of
#' [duplicated()] on the data frame. A data frame without columns has all its
#' rows equal, as a matrix without columns.
#'
#' How the rows are compared is chosen from the data, and nothing is copied,
#' whatever the type (but a column R holds compactly, such as `1:n`, which
#' is read into a copy of the scan's own rather than expanded in `x`):
#' integer, logical and factor columns whose value ranges fit 64 bits together
#' are packed into one exact key per row (with a place
#' for each key when there are few of them, and no hashing at all); many rows
#' whose columns of any type have few distinct values each are coded column
#' by column (whole numbers by their value, other values numbered as met) into
#' one exact key per row, held in the result, when the keys are few enough
#' for a place each (a first repeat, which may come early, is not looked for
#' so); rows of
#' two values (two columns, or a data frame's integer-like columns packed
#' beside one other column) are compared with both values held in the table,
#' so that no earlier row is read again, where few rows or a sample of many
#' show repeats; wide rows, and at most 32768 rows of several columns whose
#' leading column a sample finds distinct, are set apart column by
#' column, by their leading column (its values numbered as a single column's
#' are, for at most 32768 rows, or else its hash marked in two bitmaps) and
#' then hashed on more columns only where rows still share a hash; a single column
#' of at most 32768 rows (an integer-like one when its values are too many
#' for a place each) is looked up in a table of the distinct values'
#' numbers, each probe comparing a value kept once for each; other rows are
#' hashed in one pass, each read in place from the matrix or the columns, and
#' only rows whose hashes match are compared in full. Besides the result the
#' scan needs a table of 8-byte slots (16-byte for rows of two values, 20 for
#' their groups), one to
#' three for each distinct row, grown as distinct rows are met (a scan that
#' stops early allocates little), or for wide rows about 8 bytes a row; a
#' single column or rows of two values, at most 32768 rows, use 4-byte slots
#' and their distinct values in a block of at most 1 MB kept for the session. (Only a column of strings
#' that mixes encodings in which one text can be written two ways is
#' translated first.) The hash is keyed by a random key drawn when the
#' package is loaded (R's random numbers are not used), both the row's state
#' and each value keyed before they are multiplied. A scan that meets many
#' more collisions than chance gives starts again under a fresh key of its
#' own (the key may have become known; the fresh one is not), and if that
#' floods too, sorts the rows instead (about 33 bytes a row), so no input
#' makes it slower than \eqn{O(n \log n)}{O(n log n)}. A
#' long scan answers a user interrupt.
#'
#' @param x A numeric, integer or logical matrix, or a data frame. It is not
#'   modified.
#' @param fromLast `TRUE` or `FALSE`: scan from the last row?
#' @return `duplicatedRows()`: a logical vector of length `nrow(x)`, named by
#'   the row names of `x` when it has them (for a data frame, row names other
#'   than the automatic ones).
#'   `uniqueRows()`: the rows of `x` that are not duplicated, in their order,
#'   as `x[!duplicatedRows(x, fromLast), , drop = FALSE]` gives them: a matrix
#'   of the same type with the same column names and the row names of the
#'   kept rows, or a data frame.
#'   `rowGroups()`: an integer vector of length `nrow(x)`, the group of each
#'   row, numbered 1, 2, ... in order of first appearance, with attribute
#'   `"n"`, the number of groups.
#'   `anyDuplicatedRows()`: the index of the first row that repeats a row met
#'   before it in the scan, or 0, as [anyDuplicated()] gives for a matrix.
#' @seealso [duplicated()] and [anyDuplicated()], which give the same answers
#'   for a matrix, and for a data frame of exactly compared columns.
#' @export
#' @examples
#' x <- rbind(c(1, 2), c(3, 4), c(1, 2), c(NA, 4), c(NA, 4))
#' duplicatedRows(x)
#' duplicatedRows(x, fromLast = TRUE)
#' uniqueRows(x)
#' rowGroups(x)
#' anyDuplicatedRows(x)
#' anyDuplicatedRows(x, fromLast = TRUE)
#'
#' d <- data.frame(n = c(1, 1, 2), f = factor(c("a", "a", "b")), s = c("x", "x", NA))
#' duplicatedRows(d)
#' uniqueRows(d)
duplicatedRows <- function(x, fromLast = FALSE) {
  # the common calls checked inline, by primitives only: a small input's
  # time is mostly the call's
  if (is.logical(fromLast) && length(fromLast) == 1L && !is.na(fromLast) &&
      (is.matrix(x) && (is.double(x) || is.integer(x) || is.logical(x)) ||
       is.list(x) && any(oldClass(x) == "data.frame", na.rm = TRUE)))
    return(.Call(.native$rowTable, x, NULL, fromLast, 0L, NULL))
  scanTable(x, fromLast, 0L)
}

#' @rdname duplicatedRows
#' @export
uniqueRows <- function(x, fromLast = FALSE) {
  x[!duplicatedRows(x, fromLast), , drop = FALSE]
}

#' @rdname duplicatedRows
#' @export
rowGroups <- function(x) {
  # x checked by the native scan, which gives scanTable()'s message: a
  # small input's time is mostly the call's
  .Call(.native$rowTable, x, NULL, FALSE, 1L, NULL)
}

#' @rdname duplicatedRows
#' @export
anyDuplicatedRows <- function(x, fromLast = FALSE) {
  if (is.logical(fromLast) && length(fromLast) == 1L && !is.na(fromLast) &&
      (is.matrix(x) && (is.double(x) || is.integer(x) || is.logical(x)) ||
       is.list(x) && any(oldClass(x) == "data.frame", na.rm = TRUE)))
    return(.Call(.native$rowTable, x, NULL, fromLast, 2L, NULL))
  scanTable(x, fromLast, 2L)
}

# The checks in full, for the calls the functions do not pass on at once.
# A data frame's row count and row names (other than the automatic ones,
# which name nothing) are read by the native scan.
scanTable <- function(x, fromLast, mode) {
  if (!inherits(x, "data.frame") &&
      (!is.matrix(x) || !(is.double(x) || is.integer(x) || is.logical(x))))
    stop("'x' must be a numeric, integer or logical matrix, or a data frame", call. = FALSE)
  if (!is.logical(fromLast) || length(fromLast) != 1L || is.na(fromLast))
    stop("'fromLast' must be TRUE or FALSE", call. = FALSE)
  .Call(.native$rowTable, x, NULL, fromLast, mode, NULL)
}
