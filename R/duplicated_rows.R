#' Duplicated and unique rows of a matrix
#'
#' `duplicatedRows()` flags each row of a numeric matrix that equals an
#' earlier row, scanning from the first row or, with `fromLast = TRUE`, from
#' the last. Rows are compared exactly, value by value, as [duplicated()]
#' compares numbers: `NA` equals `NA`, `NaN` equals `NaN`, `NA`, `NaN` and
#' every number are distinct from each other, and `-0` equals `0`. No row is
#' copied. `uniqueRows()` keeps the rows that are not duplicated.
#'
#' @param x A numeric, integer or logical matrix. It is not modified.
#' @param fromLast `TRUE` or `FALSE`: scan from the last row?
#' @return `duplicatedRows()`: a logical vector of length `nrow(x)`.
#'   `uniqueRows()`: the rows of `x` that are not duplicated, in their order,
#'   as a matrix of the same type with the same column names and the row names
#'   of the kept rows.
#' @seealso [duplicated()], which compares the rows of a matrix of several
#'   columns as text rounded to 15 significant digits.
#' @export
#' @examples
#' x <- rbind(c(1, 2), c(3, 4), c(1, 2), c(NA, 4), c(NA, 4))
#' duplicatedRows(x)
#' duplicatedRows(x, fromLast = TRUE)
#' uniqueRows(x)
duplicatedRows <- function(x, fromLast = FALSE) {
  if (!is.matrix(x) || !(is.double(x) || is.integer(x) || is.logical(x)))
    stop("'x' must be a numeric, integer or logical matrix", call. = FALSE)
  if (!is.logical(fromLast) || length(fromLast) != 1L || is.na(fromLast))
    stop("'fromLast' must be TRUE or FALSE", call. = FALSE)
  if (!is.double(x))
    storage.mode(x) <- "double"
  .Call(C_dupRowNumMat, x, fromLast)
}

#' @rdname duplicatedRows
#' @export
uniqueRows <- function(x, fromLast = FALSE) {
  x[!duplicatedRows(x, fromLast), , drop = FALSE]
}
