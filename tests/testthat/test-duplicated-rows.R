scan <- function(x, fromLast) .Call(Brolvane:::C_dupRowNumMat, x, fromLast)

test_that("small cases, both directions", {
  cases <- list(
    list(x = rbind(c(1, 2), c(3, 4), c(1, 2)),
         fwd = c(FALSE, FALSE, TRUE), back = c(TRUE, FALSE, FALSE)),
    list(x = matrix(0, 0, 3), fwd = logical(), back = logical()),
    list(x = matrix(0, 4, 0), fwd = c(FALSE, TRUE, TRUE, TRUE), back = c(TRUE, TRUE, TRUE, FALSE)),
    list(x = rbind(c(0, -0), c(-0, 0), c(0, 1)), fwd = c(FALSE, TRUE, FALSE), back = c(TRUE, FALSE, FALSE)),
    list(x = rbind(c(NA, 1), c(NaN, 1), c(NA, 1), c(NaN, 1), c(3, 1)),
         fwd = c(FALSE, FALSE, TRUE, TRUE, FALSE), back = c(TRUE, TRUE, FALSE, FALSE, FALSE)),
    list(x = matrix(c(2, 1, 2, 2)), fwd = c(FALSE, FALSE, TRUE, TRUE), back = c(TRUE, FALSE, TRUE, FALSE))
  )
  for (cs in cases) {
    info <- deparse(cs$x)
    expect_identical(duplicatedRows(cs$x), cs$fwd, info = info)
    expect_identical(duplicatedRows(cs$x, fromLast = TRUE), cs$back, info = info)
    expect_identical(scan(cs$x, NA), cs$back, info = info)
  }
})

test_that("the raw scans are reached through .C by their symbol names", {
  x <- rbind(c(1, 2), c(3, 4), c(1, 2))
  raw <- function(sym) .C(sym, x, 3L, 2L, out = integer(3), PACKAGE = "Brolvane")$out
  expect_identical(raw("duplicatedRowsNumericMatrix"), c(0L, 0L, 1L))
  expect_identical(raw("duplicatedRowsNumericMatrixFromLast"), c(1L, 0L, 0L))
})

test_that("flags agree with base R's duplicated() on matrices with NA, NaN, Inf and ties", {
  pool <- c(NA, NaN, 0, -0, Inf, -Inf, 1, -1, 2.5, 1e-300)
  set.seed(20261222)
  for (ncol in c(1, 2, 3, 6)) {
    for (rep in 1:5) {
      nrow <- sample(c(5, 50, 300), 1)
      x <- matrix(sample(pool, nrow * ncol, replace = TRUE), nrow, ncol)
      for (fromLast in c(FALSE, TRUE))
        expect_identical(duplicatedRows(x, fromLast), as.vector(duplicated(x, fromLast = fromLast)),
                         info = sprintf("%d x %d, fromLast = %s", nrow, ncol, fromLast))
    }
  }
})

test_that("NaN has one place in the order, whatever the order of insertion", {
  # (NaN, 1) must not be equal to both (3, 1) and (5, 1)
  rows <- list(c(NaN, 1), c(3, 1), c(5, 1), c(NA, 1), c(3, 1), c(NaN, 1))
  for (perm in list(1:6, c(2, 1, 3, 5, 4, 6), c(3, 6, 1, 2, 5, 4), 6:1)) {
    x <- do.call(rbind, rows[perm])
    expect_identical(duplicatedRows(x), as.vector(duplicated(x)), info = deparse(perm))
  }
})

test_that("integer and logical matrices are compared as numbers, not changed", {
  xi <- matrix(c(1L, NA, 1L, 2L, 2L, NA, 2L, 2L), 4)
  before <- xi
  expect_identical(duplicatedRows(xi), c(FALSE, FALSE, TRUE, FALSE))
  expect_identical(xi, before)
  xl <- matrix(c(TRUE, NA, TRUE, FALSE, FALSE, FALSE), 3)
  expect_identical(duplicatedRows(xl, fromLast = TRUE), as.vector(duplicated(xl, fromLast = TRUE)))
})

test_that("a scan leaves nothing behind for the next", {
  x <- rbind(c(1, 2), c(3, 4), c(5, 6))
  expect_identical(duplicatedRows(rbind(x, x)), rep(c(FALSE, TRUE), each = 3))
  expect_identical(duplicatedRows(x), rep(FALSE, 3))
  expect_identical(duplicatedRows(x, fromLast = TRUE), rep(FALSE, 3))
})

test_that("uniqueRows keeps the first (or last) of equal rows with their names", {
  x <- matrix(c(1L, 3L, 1L, 2L, 4L, 2L), 3, dimnames = list(c("a", "b", "c"), c("u", "v")))
  expect_identical(uniqueRows(x), x[1:2, , drop = FALSE])
  expect_identical(uniqueRows(x, fromLast = TRUE), x[2:3, , drop = FALSE])
  y <- matrix(c(1, 1), 2)
  expect_identical(uniqueRows(y), y[1, , drop = FALSE])
})

test_that("bad input is refused with a message naming the argument", {
  x <- rbind(c(1, 2), c(3, 4))
  cases <- list(
    list(quote(duplicatedRows(1:4)), "'x' must be a numeric, integer or logical matrix"),
    list(quote(duplicatedRows(as.data.frame(x))), "'x' must be a numeric"),
    list(quote(duplicatedRows(matrix("a", 2, 2))), "'x' must be a numeric"),
    list(quote(uniqueRows(list(1, 2))), "'x' must be a numeric"),
    list(quote(duplicatedRows(x, NA)), "'fromLast' must be TRUE or FALSE"),
    list(quote(duplicatedRows(x, c(TRUE, FALSE))), "'fromLast' must be TRUE or FALSE"),
    list(quote(duplicatedRows(x, "yes")), "'fromLast' must be TRUE or FALSE"),
    list(quote(scan(matrix(1:4, 2), FALSE)), "'x' must be a double matrix"),
    list(quote(scan(c(1, 2, 3), FALSE)), "its 'dim' attribute must hold two integers"),
    list(quote(scan(array(0, c(2, 2, 2)), FALSE)), "its 'dim' attribute must hold two integers"),
    list(quote(scan(x, 1L)), "'fromLast' must be a logical vector of length at least 1"),
    list(quote(scan(x, logical())), "'fromLast' must be a logical vector")
  )
  for (cs in cases)
    expect_error(eval(cs[[1]]), cs[[2]], info = deparse(cs[[1]]))
})
