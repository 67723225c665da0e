hashScan <- function(x, fromLast, mode, extra = NULL)
  .Call(Brolvane:::.native$rowScan, x, fromLast, mode, extra)

# the ordered set of row views, through its registered routine
treeScan <- function(x, fromLast) .Call(Brolvane:::C_dupRowNumMat, x, fromLast)

# An exact key per row in plain R: NA, NaN, and the hexadecimal form of
# every number (+ 0 turns -0 into 0).
rowKeys <- function(x) {
  v <- ifelse(is.nan(x), "NaN", ifelse(is.na(x), "NA", sprintf("%a", as.double(x) + 0)))
  dim(v) <- dim(x)
  if (ncol(x) == 0) return(rep("", nrow(x)))
  do.call(paste, c(asplit(v, 2), sep = "|"))
}

# NA, NaNs of three payloads, signed zeros and infinities, tiny numbers,
# neighbours one ulp apart, and few enough values for many ties
rowPool <- c(NA, NaN, -NaN, 0, -0, Inf, -Inf, 1, -1, 2.5, 1e-300, 5e-324,
             1 + .Machine$double.eps, 1 - .Machine$double.eps / 2)
# a NaN with another payload than R's
rowPool <- c(rowPool, local({ v <- writeBin(NaN, raw()); v[1] <- as.raw(7); readBin(v, "double") }))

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
    expect_identical(treeScan(cs$x, NA), cs$back, info = info)
  }
})

test_that("the raw scans are reached through .C by their symbol names", {
  x <- rbind(c(1, 2), c(3, 4), c(1, 2))
  raw <- function(sym) .C(sym, x, 3L, 2L, out = integer(3), PACKAGE = "Brolvane")$out
  expect_identical(raw("duplicatedRowsNumericMatrix"), c(0L, 0L, 1L))
  expect_identical(raw("duplicatedRowsNumericMatrixFromLast"), c(1L, 0L, 0L))
})

test_that("the hashed scan, the ordered set and base R agree flag for flag", {
  set.seed(20261222)
  for (ncol in c(1, 2, 3, 6)) {
    for (rep in 1:6) {
      nrow <- sample(c(5, 50, 300, 5000), 1)
      x <- matrix(sample(rowPool, nrow * ncol, replace = TRUE), nrow, ncol)
      for (fromLast in c(FALSE, TRUE)) {
        info <- sprintf("%d x %d, fromLast = %s", nrow, ncol, fromLast)
        hashed <- duplicatedRows(x, fromLast)
        expect_identical(hashed, treeScan(x, fromLast), info = info)
        expect_identical(hashed, duplicated(rowKeys(x), fromLast = fromLast), info = info)
        expect_identical(hashed, as.vector(duplicated(x, fromLast = fromLast)), info = info)
        expect_identical(anyDuplicatedRows(x, fromLast), anyDuplicated(x, fromLast = fromLast),
                         info = info)
      }
      keys <- rowKeys(x)
      first <- match(keys, keys)
      expect_identical(rowGroups(x), structure(match(first, unique(first)), n = length(unique(first))),
                       info = sprintf("%d x %d", nrow, ncol))
    }
  }
})

test_that("an extra column is scanned as the last column of the matrix", {
  set.seed(7)
  for (ncol in c(0, 1, 3)) {
    x <- matrix(sample(rowPool, 400 * ncol, replace = TRUE), 400, ncol)
    v <- sample(rowPool[1:6], 400, replace = TRUE)
    for (mode in 0:2) for (fromLast in c(FALSE, TRUE))
      expect_identical(hashScan(x, fromLast, mode, v), hashScan(cbind(x, v), fromLast, mode),
                       info = sprintf("%d columns, mode %d, fromLast = %s", ncol, mode, fromLast))
  }
  expect_error(hashScan(matrix(1L, 2, 2), FALSE, 1L, c(1, 2)), "'extra' must be NULL or")
  expect_error(hashScan(matrix(1, 2, 2), FALSE, 1L, 1), "'extra' must be NULL or")
})

test_that("row groups, the first repeat and row names", {
  x <- rbind(a = c(1, 2), b = c(3, 4), c = c(1, 2), d = c(NA, 4), e = c(NA, 4), f = c(3, 4))
  expect_identical(rowGroups(x), structure(c(1L, 2L, 1L, 3L, 3L, 2L), n = 3L))
  expect_identical(rowGroups(x[0, , drop = FALSE]), structure(integer(), n = 0L))
  expect_identical(rowGroups(matrix(1L, 3, 0)), structure(c(1L, 1L, 1L), n = 1L))
  expect_identical(anyDuplicatedRows(x), 3L)
  expect_identical(anyDuplicatedRows(x, fromLast = TRUE), 4L)
  expect_identical(anyDuplicatedRows(x[1:2, ]), 0L)
  expect_identical(duplicatedRows(x), c(a = FALSE, b = FALSE, c = TRUE, d = FALSE, e = TRUE, f = TRUE))
  expect_null(names(duplicatedRows(unname(x))))
  expect_identical(uniqueRows(x), x[c("a", "b", "d"), ])
})

test_that("NaN has one place in the order, whatever the order of insertion", {
  # (NaN, 1) must not be equal to both (3, 1) and (5, 1)
  rows <- list(c(NaN, 1), c(3, 1), c(5, 1), c(NA, 1), c(3, 1), c(NaN, 1))
  for (perm in list(1:6, c(2, 1, 3, 5, 4, 6), c(3, 6, 1, 2, 5, 4), 6:1)) {
    x <- do.call(rbind, rows[perm])
    expect_identical(treeScan(x, FALSE), as.vector(duplicated(x)), info = deparse(perm))
  }
})

test_that("integer and logical matrices are read as they are, not copied or changed", {
  xi <- matrix(c(1L, NA, 1L, 2L, 2L, NA, 2L, 2L), 4)
  before <- xi
  expect_identical(duplicatedRows(xi), c(FALSE, FALSE, TRUE, FALSE))
  expect_identical(xi, before)
  xl <- matrix(c(TRUE, NA, TRUE, FALSE, FALSE, FALSE), 3)
  expect_identical(duplicatedRows(xl, fromLast = TRUE), as.vector(duplicated(xl, fromLast = TRUE)))
})

test_that("an integer matrix is scanned without a copy", {
  skip_if_not(capabilities("profmem"))
  x <- matrix(sample(3L, 4e5, replace = TRUE), ncol = 4)  # a double copy: 3.2 MB
  log <- tempfile()
  on.exit(unlink(log), add = TRUE)
  Rprofmem(log, threshold = 1e4)
  flags <- duplicatedRows(x)
  Rprofmem(NULL)
  sizes <- as.numeric(sub(":.*", "", grep("^[0-9]+ ?:", readLines(log), value = TRUE)))
  # the result (400 kB) and a small table, nothing of the matrix's size
  expect_lt(sum(sizes), 1e6)
  expect_identical(flags, treeScan(x + 0, FALSE))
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
    list(quote(rowGroups(letters)), "'x' must be a numeric, integer or logical matrix"),
    list(quote(anyDuplicatedRows(x, fromLast = 1)), "'fromLast' must be TRUE or FALSE"),
    list(quote(treeScan(matrix(1:4, 2), FALSE)), "'x' must be a double matrix"),
    list(quote(treeScan(c(1, 2, 3), FALSE)), "its 'dim' attribute must hold two integers"),
    list(quote(treeScan(array(0, c(2, 2, 2)), FALSE)), "its 'dim' attribute must hold two integers"),
    list(quote(treeScan(x, 1L)), "'fromLast' must be a logical vector of length at least 1"),
    list(quote(treeScan(x, logical())), "'fromLast' must be a logical vector"),
    list(quote(hashScan(x, NA, 0L)), "'fromLast' must be TRUE or FALSE"),
    list(quote(hashScan(x, FALSE, 3L)), "'mode' must be 0, 1 or 2")
  )
  for (cs in cases)
    expect_error(eval(cs[[1]]), cs[[2]], info = deparse(cs[[1]]))
})
