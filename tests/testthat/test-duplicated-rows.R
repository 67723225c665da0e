hashScan <- function(x, fromLast, mode, extra = NULL)
  .Call(Brolvane:::.native$rowScan, x, fromLast, mode, extra)

# the engine with a strategy forced: 0L sorts, k > 0 hashes until k probes
# beyond the first of each row, then sorts
tableScan <- function(x, fromLast, mode, strategy)
  .Call(Brolvane:::.native$rowTable, x, if (is.data.frame(x)) nrow(x), fromLast, mode, strategy)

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
    list(quote(duplicatedRows(structure(list(1:2), class = "myframe"))), "'x' must be a numeric"),
    list(quote(duplicatedRows(matrix("a", 2, 2))), "'x' must be a numeric"),
    list(quote(uniqueRows(list(1, 2))), "'x' must be a numeric"),
    # a class holding NA is no data frame, for each function's own check
    list(quote(duplicatedRows(structure(list(1:2), class = NA_character_))), "'x' must be a numeric"),
    list(quote(rowGroups(structure(list(1:2), class = NA_character_))), "'x' must be a numeric"),
    list(quote(anyDuplicatedRows(structure(list(1:2), class = NA_character_))), "'x' must be a numeric"),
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
    list(quote(hashScan(x, FALSE, 3L)), "'mode' must be 0, 1 or 2"),
    list(quote(tableScan(x, FALSE, 0L, -1L)), "'strategy' must be NULL or one integer at least 0"),
    list(quote(tableScan(x, FALSE, 0L, 1)), "'strategy' must be NULL or one integer"),
    list(quote(.Call(Brolvane:::.native$rowTable, list(1:2), 2L, FALSE, 0L, NULL)),
         "'x' must be a numeric, integer or logical matrix, or a data frame"),
    list(quote(rowGroups(list(1, 2))), "'x' must be a numeric, integer or logical matrix, or a data frame"),
    list(quote(rowGroups(1:4)), "'x' must be a numeric, integer or logical matrix, or a data frame"),
    list(quote(rowGroups(matrix(list(1), 1, 1))), "'x' must be a numeric"),
    list(quote(.Call(Brolvane:::.native$rowTable, data.frame(a = 1:2), NA_integer_, FALSE, 0L, NULL)),
         "'n' must be the number of rows of 'x'"),
    list(quote(.Call(Brolvane:::.native$rowTable, data.frame(a = 1:2), 3L, FALSE, 0L, NULL)),
         "column 1 \\('a'\\) of 'x' has 2 values, not one for each of its 3 rows")
  )
  for (cs in cases)
    expect_error(eval(cs[[1]]), cs[[2]], info = deparse(cs[[1]]))
})

test_that("dimensions that promise more than the data hold are refused", {
  forged <- forgeDims(rbind(c(1, 2), c(3, 4)), c(20, 2))
  for (call in list(quote(duplicatedRows(forged)), quote(hashScan(forged, FALSE, 1L)),
                    quote(treeScan(forged, FALSE)), quote(rowGroups(forgeDims(matrix(1:4, 2), c(2, 20))))))
    expect_error(eval(call), "'x' has a 'dim' attribute \\(\\d+, \\d+\\) that does not match its length",
                 info = deparse(call))
})

test_that("every strategy gives the answers of base R, and a hash over budget sorts", {
  set.seed(99)
  frames <- 0L
  for (ncol in c(1, 2, 5)) {
    nrow <- 3000
    # ties among the pool's values, and enough distinct rows to probe
    x <- matrix(sample(rowPool, nrow * ncol, replace = TRUE), nrow, ncol)
    x[sample(nrow, nrow / 2), 1] <- rnorm(nrow / 2)
    keys <- rowKeys(x)
    first <- match(keys, keys)
    groups <- structure(match(first, unique(first)), n = length(unique(first)))
    # NULL: as the functions run it; 0L: the sort; 3L: over budget at
    # once, 20L: some rows in; 1e8L: never
    for (strategy in list(NULL, 0L, 3L, 20L, 1e8L)) {
      for (fromLast in c(FALSE, TRUE)) {
        info <- sprintf("%d columns, strategy %s, fromLast = %s", ncol, format(strategy), fromLast)
        flags <- tableScan(x, fromLast, 0L, strategy)
        if (!is.null(strategy)) {
          expect_identical(attr(flags, "sorted"), strategy < 1e8L || strategy == 0L, info = info)
          # the sort asked for is no flood
          expect_identical(attr(flags, "rekeyed"), strategy > 0L && strategy < 1e8L, info = info)
        }
        expect_identical(as.vector(flags), duplicated(keys, fromLast = fromLast), info = info)
        expect_identical(as.vector(tableScan(x, fromLast, 2L, strategy)),
                         anyDuplicated(keys, fromLast = fromLast), info = info)
      }
      got <- tableScan(x, FALSE, 1L, strategy)
      attr(got, "sorted") <- attr(got, "rekeyed") <- NULL
      expect_identical(got, groups, info = info)
      # the groups in reverse scan order, numbered as met from the last row
      back <- tableScan(x, TRUE, 1L, strategy)
      rk <- rev(keys)
      expect_identical(rev(as.vector(back)), match(match(rk, rk), unique(match(rk, rk))), info = info)
    }
  }
  # every distinct row once and then again: no repeat until the second half
  u <- matrix(c(seq_len(2000), -seq_len(2000)) + 0.5, 2000)
  for (strategy in list(NULL, 0L, 50L))
    expect_identical(as.vector(tableScan(rbind(u, u), FALSE, 2L, strategy)), 2001L)
})

# columns of every kind a data frame may hold, with NA among few values
frameColumns <- function(n) list(
  dbl = sample(c(1.5, -0, 0, NA, NaN, Inf), n, TRUE),
  int = sample(c(1L, -3L, NA), n, TRUE),
  lgl = sample(c(TRUE, FALSE, NA), n, TRUE),
  fct = factor(sample(c("b", "a", NA), n, TRUE), levels = c("b", "a", "unused")),
  chr = sample(c("x", "NA", NA, "", "y z"), n, TRUE),
  date = as.Date("2024-02-28") + sample(c(0:2, NA), n, TRUE),
  time = as.POSIXct("2024-03-31 01:30", tz = "UTC") + sample(c(0, 3600, NA), n, TRUE),
  idate = structure(sample(c(19000L, 19001L, NA), n, TRUE), class = "Date")
)

test_that("data frames: the answers of base R, whatever the columns", {
  set.seed(5)
  cols <- frameColumns(600)
  exact <- setdiff(names(cols), "dbl")
  for (pick in list("int", "fct", "chr", c("lgl", "fct"), c("chr", "date", "lgl"), c("time", "int"),
                    c("idate", "chr", "fct"), exact)) {
    df <- as.data.frame(cols[pick], stringsAsFactors = FALSE)
    info <- paste(pick, collapse = ", ")
    for (fromLast in c(FALSE, TRUE)) {
      expect_identical(duplicatedRows(df, fromLast), duplicated(df, fromLast = fromLast), info = info)
      expect_identical(anyDuplicatedRows(df, fromLast), anyDuplicated(df, fromLast = fromLast),
                       info = info)
      expect_identical(uniqueRows(df, fromLast), df[!duplicated(df, fromLast = fromLast), , drop = FALSE],
                       info = info)
      expect_identical(as.vector(tableScan(df, fromLast, 0L, 0L)),
                       duplicated(df, fromLast = fromLast), info = info)
    }
    key <- do.call(paste, c(lapply(df, function(v) ifelse(is.na(v), "<NA>", paste0("'", v))),
                            sep = "|"))
    first <- match(key, key)
    expect_identical(rowGroups(df), structure(match(first, unique(first)), n = length(unique(first))),
                     info = info)
  }
  # doubles as in a matrix: NaN and NA apart, -0 equal to 0
  df <- as.data.frame(cols[c("dbl", "int", "dbl")])
  m <- cbind(cols$dbl, cols$int, cols$dbl)
  for (fromLast in c(FALSE, TRUE))
    expect_identical(duplicatedRows(df, fromLast), unname(duplicatedRows(m, fromLast)))
  expect_identical(rowGroups(df), rowGroups(m))
})

test_that("data frames: row names, zero rows or columns, and input left alone", {
  df <- data.frame(a = c(1, 2, 1), b = c("x", "y", "x"), row.names = c("r", "s", "t"))
  before <- df
  expect_identical(duplicatedRows(df), c(r = FALSE, s = FALSE, t = TRUE))
  expect_identical(uniqueRows(df, fromLast = TRUE), df[2:3, ])
  expect_identical(df, before)
  expect_null(names(duplicatedRows(data.frame(a = c(1, 1)))))
  # row names kept from a subset; a class that extends data.frame
  expect_identical(duplicatedRows(data.frame(a = c(1, 1, 2))[c(3, 1, 2), , drop = FALSE]),
                   c(`3` = FALSE, `1` = FALSE, `2` = TRUE))
  tbl <- structure(list(a = c(1, 1)), class = c("tbl_df", "tbl", "data.frame"),
                   row.names = c(NA, -2L))
  expect_identical(duplicatedRows(tbl), c(FALSE, TRUE))
  expect_identical(rowGroups(tbl), structure(c(1L, 1L), n = 1L))
  expect_identical(duplicatedRows(df[0, ]), logical())
  expect_identical(rowGroups(df[0, ]), structure(integer(), n = 0L))
  # no columns: every row equals every other, as for a matrix
  expect_identical(unname(duplicatedRows(df[, 0])), duplicatedRows(matrix(0, 3, 0)))
  expect_identical(anyDuplicatedRows(df[, 0], fromLast = TRUE), 2L)
  # a list given the class alone has no row names, and no rows
  bare <- structure(list(), class = "data.frame")
  expect_identical(duplicatedRows(bare), logical())
  expect_identical(anyDuplicatedRows(bare), 0L)
  expect_error(duplicatedRows(structure(list(a = 1:2), class = "data.frame")),
               "column 1 \\('a'\\) of 'x' has 2 values, not one for each of its 0 rows")
})

test_that("strings are equal as R compares them, whatever their encoding", {
  native <- "caf\xc3\xa9"  # no declared encoding
  utf8 <- "caf\u00e9"
  latin1 <- iconv(utf8, "UTF-8", "latin1")
  bytes <- native
  Encoding(bytes) <- "bytes"
  expect_identical(Encoding(c(native, utf8, latin1, bytes)), c("unknown", "UTF-8", "latin1", "bytes"))
  for (s in list(c(utf8, latin1, utf8), c(latin1, native, "a", NA, "NA", utf8, bytes, bytes, native),
                 c(bytes, utf8, latin1), c(native, utf8),
                 # strings met again are looked at once: the other encoding
                 # and the native text still found after many repeats
                 c(rep(c(utf8, "a"), 300), latin1), c(rep(c(latin1, "b"), 300), native))) {
    # in UTF-8, every text is one string of R's cache; bytes stay bytes
    want <- duplicated(vapply(s, function(v) if (is.na(v)) "NA"
                                             else if (Encoding(v) == "bytes") paste0("b:", rawToChar(charToRaw(v)))
                                             else paste0("t:", enc2utf8(v)), "", USE.NAMES = FALSE))
    df <- data.frame(s = s, k = 1L)
    info <- paste(Encoding(s), collapse = " ")
    expect_identical(duplicatedRows(df), want, info = info)
    expect_identical(as.vector(tableScan(df, FALSE, 0L, 0L)), want, info = info)
    expect_identical(df$s, s)
  }
})

test_that("columns held compactly by R (1:n) are read without expanding the caller's", {
  d <- data.frame(id = 1:1e5, k = rep(1:2, 5e4))
  # R's own account of the vector, which says whether it is still compact
  compact <- function() grepl("(compact)", capture.output(.Internal(inspect(d$id)))[1L],
                              fixed = TRUE)
  expect_true(compact())
  expect_false(duplicatedRows(d)[2])
  expect_identical(attr(rowGroups(d), "n"), 100000L)
  expect_identical(anyDuplicatedRows(d), 0L)
  expect_identical(nrow(uniqueRows(d)), 1e5L)
  expect_true(compact())
  expect_identical(d$id, seq_len(1e5))
})

test_that("other columns are refused, naming the column", {
  base <- data.frame(a = 1:2)
  cases <- list(
    list(local({ d <- base; d$l <- list(1, 2); d }), "column 2 \\('l'\\) of 'x' is of type list"),
    list(data.frame(a = 1:2, z = c(1i, 2i)), "column 2 \\('z'\\) of 'x' is of type complex"),
    list(data.frame(a = 1:2, r = as.raw(1:2)), "column 2 \\('r'\\) of 'x' is of type raw"),
    list(data.frame(d = as.difftime(1:2, units = "secs")), "column 1 \\('d'\\) of 'x' is of class difftime"),
    list(local({ d <- base; d$m <- matrix(1:4, 2); d }), "column 2 \\('m'\\) of 'x' is a matrix"),
    list(local({ d <- base; d$p <- as.POSIXlt(Sys.time() + 0:1); d }), "column 2 \\('p'\\) of 'x' is of class POSIXlt"),
    # a class allowed, on a type it does not allow; a class of no use
    list(local({ d <- base; d$t <- structure(c(TRUE, NA), class = "Date"); d }),
         "column 2 \\('t'\\) of 'x' is of class Date"),
    list(local({ d <- base; d$u <- structure(1:2, class = "myInts"); d }),
         "column 2 \\('u'\\) of 'x' is of class myInts"),
    list(local({ d <- base; d$m <- structure(c(19000, 19001), dim = c(2L, 1L), class = "Date"); d }),
         "column 2 \\('m'\\) of 'x' is of class Date")
  )
  for (cs in cases)
    for (f in list(duplicatedRows, rowGroups, anyDuplicatedRows, uniqueRows))
      expect_error(f(cs[[1]]), cs[[2]], info = cs[[2]])
})

test_that("loading the package and scanning leave R's random numbers alone", {
  code <- paste("set.seed(3); s <- .Random.seed",
                "library(Brolvane)",
                "r <- duplicatedRows(matrix(c(1, 2, 1), 3)); g <- rowGroups(data.frame(a = 1:3))",
                "cat(identical(s, .Random.seed), '\\n')", sep = "; ")
  out <- runChildR(c("-e", shQuote(code)))
  expectChildSucceeded(out)
  expect_identical(trimws(tail(out, 1)), "TRUE")
})
