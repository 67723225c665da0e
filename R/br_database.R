#' Bias-reduced fits of a table in a database
#'
#' Fits a bias-reduced generalised linear model to the rows of a database
#' table without reading them into R, by one of two paths:
#'
#' * `"groups"`: binomial and Poisson estimates of every type depend on the
#'   rows only through the totals of each distinct combination of the used
#'   columns, which the engine computes with one `GROUP BY` query. Only
#'   those combinations travel; the fit runs on them in memory with
#'   [biasReducedFit()], and the deviance, AIC, log-likelihood, degrees of
#'   freedom and number of observations reported are those of the rows.
#'   Fitted values and residuals are those of the combinations. The cost is
#'   that of the distinct combinations: a continuous covariate makes nearly
#'   every row its own combination. SQLite sorts every row for the query,
#'   comparing two rows column by column; on an SQLite connection the query
#'   groups by one integer that codes each combination instead (`CASE`
#'   expressions over the values met in a sample of 4096 rows spread over
#'   the table by rowid, or its first rows for a view), and a second query
#'   groups by their columns the rows with a value the sample missed. Where
#'   a column has so many values that the codes would cost more than they
#'   save, the query groups by the columns. Its sorter is allowed four
#'   worker threads (`PRAGMA threads`) for these queries, and the
#'   connection's own setting is put back afterwards.
#' * `"chunks"`: the iteration of [biasReducedChunks()], whose chunks are
#'   `chunksize` rows of the used columns, read by `dbSendQuery()` and
#'   `dbFetch(n = chunksize)` and cleared by `dbClearResult()` (also on
#'   error): each iteration is one pass over the table, which adds up the
#'   information, the score, the adjustment and the dispersion's sums, and R
#'   holds one chunk at a time. The adjustment's leverages are taken with
#'   the previous iteration's information (or, where that converges slowly,
#'   the pass's own, from third moments), which leaves the fixed point,
#'   and so the estimate, that of `glm(..., method = "biasReducedFit")` on
#'   the rows in memory (see [biasReducedChunks()]). Every family and type
#'   of [biasReducedChunks()] is taken.
#' * `"pushdown"`: the same iteration, with each pass computed by the
#'   engine: one aggregate query per model and iteration, holding the
#'   current estimate (and the inverse information the leverages take) as
#'   SQL literals in full precision (`sprintf("%.17g")`), so that only the
#'   \eqn{p \times p}{p x p} sums travel. Each model-matrix column is an
#'   SQL expression: numeric columns, text columns coded by their contrasts
#'   (`CASE`), and their interactions (products); offsets are
#'   `offset(column)`, `offset(log(column))` or `offset = `. The family and
#'   link must be computable with `EXP`, the natural logarithm, `SQRT`,
#'   arithmetic and `CASE` (every standard one but the probit and cauchit
#'   links). On SQLite the math extension is loaded with
#'   `RSQLite::initExtension(con, "math")` and its natural logarithm is
#'   `log()`; other engines (PostgreSQL, DuckDB, Spark) call it `ln()`.
#'   Aliased columns are found from the information, which resolves a
#'   column's distance from the others' span to about `sqrt(.Machine$double.eps)`
#'   of its length (the tolerance is at least 1e-7), where the other paths
#'   find them from a QR of the rows. The binomial and Poisson AIC's terms
#'   of the data alone (`lchoose()`, `lgamma()`) come from one `GROUP BY`
#'   query of the response and weights. SQLite evaluates each row's
#'   expressions one by one, and there this path is slower than
#'   `"chunks"`; it suits engines that compute aggregates in parallel or
#'   far from R.
#'
#' `method = "auto"` takes `"groups"` for the binomial and Poisson families
#' when no used column other than the response comes back from the engine
#' as a double (a `REAL` column: a continuous covariate, weight or offset),
#' and `"chunks"` otherwise: for continuous covariates, and for the
#' gaussian, Gamma and inverse Gaussian families, whose dispersion depends
#' on more than the totals of each combination.
#'
#' The queries are plain SQL (`SELECT`, `SELECT DISTINCT`, `COUNT`, `SUM`,
#' `CASE`, `GROUP BY`, `UNION ALL`, `WITH RECURSIVE`), built with DBI's
#' quoting, so they run unchanged on SQLite, DuckDB, PostgreSQL and other
#' DBI back ends; the sample and the codes are sent to SQLite only.
#' On SQLite, text is compared byte by byte (`COLLATE BINARY`) whatever
#' collation a column declares, so that values R tells apart stay apart.
#' Character columns become factors with their levels in sorted order, as [factor()] sorts
#' them (the chunked path reads them with one `SELECT DISTINCT` query), so
#' the coding is that of [glm()] on the same data read into R. Rows with
#' `NULL` in a used column are left out, counted and reported in a message,
#' as [na.omit()] would leave them out.
#'
#' @param formula A model formula naming columns of `table`, with factors,
#'   interactions and `offset(column)` terms as for [glm()].
#' @param family A family: for `"groups"`, binomial (a 0/1 response, or
#'   proportions with `weights` the trials) or poisson; for `"chunks"` also
#'   gaussian, Gamma and inverse.gaussian; with any link
#'   [biasReducedFit()] takes.
#' @param con A DBI connection.
#' @param table The name of a table (or view) in `con`.
#' @param weights,offset `NULL` or the name of a column of prior weights or
#'   of offsets.
#' @param type The estimator, as for [biasReducedFit()] (the chunked path
#'   does not take `"correction"`).
#' @param method `"auto"`, `"groups"`, `"chunks"` or `"pushdown"`, as
#'   above; `"auto"` never takes `"pushdown"`.
#' @param chunksize The number of rows of each chunk of the chunked path.
#' @param ... Further settings of [biasReducedFit()] (`epsilon`, `maxit`,
#'   `trace`, ...). With `trace = TRUE` the chunked path shows each
#'   iteration and each query it sends.
#' @param control A list of settings, as for [glm()]'s `control`.
#' @return A fit of class `"biasReducedDB"`, with `method` (the path taken),
#'   `rows` (the rows used), `omitted` (rows left out for `NULL`s) and `sql`
#'   (the queries sent, named; by `"groups"`, `groups` and on SQLite
#'   `sample` and, if sent, `rest`). By `"groups"`, a fit of
#'   `glm(..., method = "biasReducedFit")` on the combinations, of class
#'   `c("biasReducedDB", "biasReducedFit", "glm", "lm")`, with the rows'
#'   `deviance`, `null.deviance`, `aic`, `df.residual` and `df.null`, and
#'   `combinations`; `confint()` gives its profile intervals. By `"chunks"`,
#'   a fit of class `c("biasReducedDB", "biasReducedChunks",
#'   "biasReducedFit", "glm", "lm")` as [biasReducedChunks()] returns it,
#'   with `passes` and `chunksize`; `confint()` gives Wald intervals (with a
#'   message), since profiles would refit on the rows. By `"pushdown"`, the
#'   same, with `sql` the last aggregate query sent. In every case
#'   `summary()`, `vcov()`, `deviance()`, `logLik()`, `AIC()`, `nobs()` and
#'   `predict(newdata = )` work as on a fit in memory; `anova()`, `drop1()`
#'   and `add1()`, which refit other models, are not available.
#' @seealso [biasReducedChunks()] for chunks from any source.
#' @export
#' @examples
#' if (requireNamespace("RSQLite", quietly = TRUE)) {
#'   con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
#'   set.seed(1)
#'   d <- data.frame(dose = sample(c("low", "mid", "high"), 5000, TRUE),
#'                   site = sample(1:4, 5000, TRUE), age = rnorm(5000, 50, 10))
#'   d$event <- rbinom(5000, 1, plogis(-3 + (d$dose == "high") + 0.2 * d$site))
#'   d$time <- rgamma(5000, 2, scale = exp(1 + 0.01 * d$age) / 2)
#'   DBI::dbWriteTable(con, "trial", d)
#'   # factors only: the fit on their combinations
#'   fit <- biasReducedDB(event ~ dose + site, binomial, con, "trial")
#'   summary(fit)
#'   fit$combinations
#'   # a continuous covariate, and a family with a dispersion: in chunks
#'   gfit <- biasReducedDB(time ~ age + dose, Gamma("log"), con, "trial",
#'                         chunksize = 1000)
#'   summary(gfit)
#'   gfit$passes
#'   DBI::dbDisconnect(con)
#' }
biasReducedDB <- function(formula, family = stats::binomial(), con, table, weights = NULL,
                          offset = NULL, type = "mean",
                          method = c("auto", "groups", "chunks", "pushdown"), chunksize = 1e5,
                          ..., control = list()) {
  if (!requireNamespace("DBI", quietly = TRUE))
    stop("biasReducedDB needs the DBI package", call. = FALSE)
  brCheckFormula(formula)
  family <- brChunkFamily(family, parent.frame())
  method <- match.arg(method)
  if (!is.numeric(chunksize) || length(chunksize) != 1L || !is.finite(chunksize) ||
      chunksize < 1)
    stop("'chunksize' must be one number of rows, at least 1", call. = FALSE)
  chunksize <- floor(chunksize)
  if (!isTRUE(tryCatch(DBI::dbIsValid(con), error = function(e) FALSE)))
    stop("'con' must be a valid DBI connection", call. = FALSE)
  if (!is.character(table) || length(table) != 1L || is.na(table))
    stop("'table' must be one table name", call. = FALSE)
  brCheckColumnArgs(weights, offset)
  if (!DBI::dbExistsTable(con, table))
    stop(sprintf("there is no table '%s' in 'con'", table), call. = FALSE)
  fields <- DBI::dbListFields(con, table)
  cols <- unique(c(all.vars(formula), offset))
  missingCols <- setdiff(c(cols, weights), fields)
  if (length(missingCols))
    stop(sprintf("column%s %s not in table '%s'", if (length(missingCols) > 1L) "s" else "",
                 paste(sQuote(missingCols, FALSE), collapse = ", "), table), call. = FALSE)
  grouped <- family$family %in% c("binomial", "poisson")
  if (method == "groups" && !grouped)
    stop(sprintf(paste("'family' must be binomial or poisson for method = \"groups\": only",
                       "their estimates depend on the rows through the totals of each",
                       "combination of columns, not %s"), family$family), call. = FALSE)

  q <- function(x) as.character(DBI::dbQuoteIdentifier(con, x))
  tab <- q(table)
  used <- unique(c(cols, weights))
  # the columns' types, from one row
  head <- DBI::dbGetQuery(con, paste0("SELECT ", paste(q(used), collapse = ", "), " FROM ", tab,
                                      " LIMIT 1"))
  response <- all.vars(formula[[2L]])[1L]
  if (method == "auto") {
    covs <- setdiff(used, response)
    continuous <- covs[vapply(covs, function(v) is.double(head[[v]]), NA)]
    method <- if (grouped && !length(continuous)) "groups" else "chunks"
  }
  if (method == "groups")
    return(brGroupsDB(formula, family, con, table, weights, offset,
                      c(control, list(type = type, ...)), cols, q))
  control <- brChunkControl(control, type, list(...))

  # the levels of character columns, as factor() would find them in R
  vars <- all.vars(formula)
  text <- vars[vapply(vars, function(v) is.character(head[[v]]), NA)]
  xlev <- NULL
  levelSql <- NULL
  if (length(text)) {
    levelSql <- paste(sprintf("SELECT DISTINCT %d AS %s, %s AS %s FROM %s", seq_along(text),
                              q("k"), brBinary(con, q(text)), q("level"), tab),
                      collapse = " UNION ALL ")
    if (control$trace)
      cat("SQL:", levelSql, "\n")
    lv <- DBI::dbGetQuery(con, levelSql)
    xlev <- lapply(seq_along(text), function(k) {
      v <- lv$level[lv$k == k]
      levels(factor(v[!is.na(v)]))
    })
    names(xlev) <- text
  }

  if (method == "pushdown") {
    fit <- brPushdownDB(formula, family, con, table, weights, offset, control, xlev, q,
                        levelSql)
    fit$call <- brChunkCall(match.call(), offset)
    fit$method <- "pushdown"
    class(fit) <- c("biasReducedDB", class(fit))
    return(fit)
  }

  sql <- paste0("SELECT ", paste(q(used), collapse = ", "), " FROM ", tab)
  res <- NULL
  on.exit(if (!is.null(res)) try(DBI::dbClearResult(res), silent = TRUE), add = TRUE)
  # chunk 1 sends the query again: one pass over the table per iteration
  reader <- function(i) {
    if (i == 1L) {
      if (!is.null(res))
        DBI::dbClearResult(res)
      res <<- NULL
      if (control$trace)
        cat("SQL:", sql, "\n")
      res <<- DBI::dbSendQuery(con, sql)
    }
    if (is.null(res))
      return(NULL)
    ch <- DBI::dbFetch(res, n = chunksize)
    if (!nrow(ch) || nrow(ch) < chunksize) {
      DBI::dbClearResult(res)
      res <<- NULL
      if (!nrow(ch))
        return(NULL)
    }
    ch
  }
  fit <- brChunked(formula, family, reader, weights, offset, xlev, control, "NULL",
                   sprintf("table '%s' has no rows without NULL in the used columns", table),
                   discover = FALSE)
  fit$call <- brChunkCall(match.call(), offset)
  fit$sql <- c(levels = levelSql, rows = sql)
  fit$method <- "chunks"
  fit$chunksize <- chunksize
  class(fit) <- c("biasReducedDB", class(fit))
  fit
}

# The fit on the combinations of the used columns, from one GROUP BY query
# (on SQLite, by the codes of their combinations, see brCodedGroups()).
brGroupsDB <- function(formula, family, con, table, weights, offset, control, cols, q) {
  tab <- q(table)
  vars <- unique(c(cols, weights))
  trace <- isTRUE(control$trace)
  threads <- brSortThreads(con)
  if (!is.null(threads))
    on.exit(DBI::dbExecute(con, sprintf("PRAGMA threads = %d", threads)), add = TRUE)
  coded <- if (inherits(con, "SQLiteConnection")) brCodedGroups(con, table, vars, q, trace)
  g <- coded$groups
  sql <- coded$sql
  if (is.null(g)) {
    # one scan: combinations with a NULL come back too, and are counted and
    # left out here
    used <- paste(q(vars), collapse = ", ")
    sql <- c(sql, groups = paste0("SELECT ", used, ", COUNT(*) AS ", q(".rows"), " FROM ", tab,
                                  " GROUP BY ", brGroupBy(con, q(vars))))
    if (trace)
      cat("SQL:", sql[["groups"]], "\n")
    g <- DBI::dbGetQuery(con, sql[["groups"]])
  }
  gap <- !stats::complete.cases(g[vars])
  omitted <- sum(g$.rows[gap])
  g <- g[!gap, , drop = FALSE]
  if (omitted > 0)
    message(sprintf("%.0f row%s with NULL in a used column left out", omitted,
                    if (omitted > 1) "s" else ""))
  if (!nrow(g))
    stop(sprintf("table '%s' has no rows without NULL in the used columns", table),
         call. = FALSE)
  # the weights are grouped on: each combination's rows share one
  g$.w <- if (is.null(weights)) g$.rows else g$.rows * as.numeric(g[[weights]])
  for (v in cols)
    if (is.character(g[[v]]))
      g[[v]] <- factor(g[[v]])
  y <- g[[all.vars(formula[[2L]])[1L]]]
  if (!is.numeric(y) && !is.logical(y))
    stop(sprintf("the response '%s' must be a numeric column", deparse(formula[[2L]])),
         call. = FALSE)

  # each combination once, with the weight of its rows: the likelihood, the
  # adjustments and the deviance are sums over rows of the prior weight
  # times a function of the combination
  cl <- bquote(stats::glm(.(formula), family = family, data = g, weights = .w,
                          method = "biasReducedFit", control = control))
  # by name, so that predict() finds the offset in new data
  if (!is.null(offset))
    cl$offset <- as.name(offset)
  fit <- eval(cl)
  fit <- brRowsFit(fit, g, weights, family, omitted, sql)
  fit$method <- "groups"
  fit
}

# SQLite sorts every row for a GROUP BY and compares two rows column by
# column; grouped by one integer that codes the combination, the query of
# three factors and a response on a million rows takes about a third less
# time, the CASEs that compute the code included. The codes are those of
# the values in a sample of rows spread over the table by rowid, 0 for
# NULL; a row with a value the sample missed gets no code, and those rows
# are grouped by their columns in a second query.
# Returns the groups and the queries sent; no groups (for the plain GROUP
# BY) where the codes would not pay: a value
# that is not a plain number or text, or more CASE comparisons per row than
# the sort saves, which on a million rows came to about six per column
# beyond the first.
brCodedGroups <- function(con, table, vars, q, trace, size = 4096L,
                          compares = 6 * (length(vars) - 1)) {
  if (length(vars) < 2L)
    return(NULL)
  tab <- q(table)
  cols <- paste(q(vars), collapse = ", ")
  # a column of that name would take the rowid's place
  rid <- setdiff(c("rowid", "_rowid_", "oid"), tolower(DBI::dbListFields(con, table)))[1L]
  sampleSql <- paste0("SELECT ", cols, " FROM ", tab, " LIMIT ", size)
  # a column of values of several types is read as the type of its first
  # value, which the sample and the other queries can see differently: such
  # columns are grouped as they are
  mixed <- FALSE
  read <- function(sql) withCallingHandlers(DBI::dbGetQuery(con, sql), warning = function(w) {
    mixed <<- TRUE
    invokeRestart("muffleWarning")
  })
  s <- NULL
  if (!is.na(rid)) {
    # every (span / size)-th rowid, at most size of them; views and tables
    # without rowid fail here, and take the first rows instead
    spread <- sprintf(paste0(
      "WITH RECURSIVE %1$s(lo, hi) AS (SELECT (SELECT MIN(%2$s) FROM %3$s), ",
      "(SELECT MAX(%2$s) FROM %3$s)), %4$s(id, k) AS (SELECT lo, 1 FROM %1$s UNION ALL ",
      "SELECT id + (hi - lo) / %5$d + 1, k + 1 FROM %4$s, %1$s WHERE id + (hi - lo) / %5$d + 1 ",
      "<= hi AND k < %5$d) SELECT %6$s FROM %3$s WHERE %2$s IN (SELECT id FROM %4$s)"),
      q(".span"), rid, tab, q(".ids"), size, cols)
    s <- tryCatch(read(spread), error = function(e) NULL)
    if (!is.null(s))
      sampleSql <- spread
  }
  if (trace)
    cat("SQL:", sampleSql, "\n")
  if (is.null(s))
    s <- read(sampleSql)
  declined <- list(groups = NULL, sql = c(sample = sampleSql))
  if (!nrow(s) || mixed)
    return(declined)
  literal <- function(u) {
    if (is.character(u)) as.character(DBI::dbQuoteString(con, u))
    else if (is.integer(u)) as.character(u)
    else sprintf("%.17g", u)
  }
  values <- vector("list", length(vars))
  codes <- character(length(vars))
  cost <- 0
  for (j in seq_along(vars)) {
    x <- s[[vars[j]]]
    if (!is.null(attributes(x)) || !typeof(x) %in% c("integer", "double", "character", "logical"))
      return(declined)
    seen <- x[!is.na(x)]
    if (is.logical(seen) && length(seen) || is.double(seen) && !all(is.finite(seen)))
      return(declined)
    # in SQLite's order: bytes for text, as the C locale sorts
    u <- sort(unique(seen), method = "radix")
    values[[j]] <- u
    code <- brCodeCase(brBinary(con, q(vars[j])), literal(u), tabulate(match(seen, u), length(u)),
                       length(x) - length(seen))
    codes[j] <- code$sql
    cost <- cost + code$cost / length(x)
  }
  radix <- lengths(values) + 1
  if (cost > compares || prod(radix) > .Machine$integer.max)
    return(declined)
  key <- codes[1L]
  for (j in seq_along(vars)[-1L])
    key <- sprintf("(%s) * %d + %s", key, radix[j], codes[j])
  sql <- c(sample = sampleSql,
           groups = paste0("SELECT ", key, " AS ", q(".key"), ", COUNT(*) AS ", q(".rows"),
                           " FROM ", tab, " GROUP BY 1"))
  if (trace)
    cat("SQL:", sql[["groups"]], "\n")
  r <- DBI::dbGetQuery(con, sql[["groups"]])
  k <- as.numeric(r[[1L]])
  miss <- is.na(k)
  k <- k[!miss]
  g <- vector("list", length(vars))
  for (j in rev(seq_along(vars))) {
    code <- k %% radix[j]
    k <- k %/% radix[j]
    code[code == 0] <- NA
    g[[j]] <- values[[j]][code]
  }
  names(g) <- vars
  g <- data.frame(g, .rows = r[[2L]][!miss], check.names = FALSE, stringsAsFactors = FALSE)
  if (any(miss)) {
    sql[["rest"]] <- paste0("SELECT ", cols, ", COUNT(*) AS ", q(".rows"), " FROM ", tab,
                            " WHERE ", key, " IS NULL GROUP BY ", brGroupBy(con, q(vars)))
    if (trace)
      cat("SQL:", sql[["rest"]], "\n")
    rest <- read(sql[["rest"]])
    if (mixed || !identical(lapply(rest[vars], typeof), lapply(g[vars], typeof)))
      return(declined)
    g <- rbind(g, rest)
  }
  list(groups = g, sql = sql)
}

# Text compared and grouped byte by byte on SQLite, whatever collation a
# column declares (NOCASE would merge values that differ in R).
brBinary <- function(con, v) {
  if (inherits(con, "SQLiteConnection")) paste(v, "COLLATE BINARY") else v
}
brGroupBy <- function(con, v) paste(brBinary(con, v), collapse = ", ")

# The CASE that codes a column's values u (sorted as SQLite compares them,
# given as SQL literals) 1, 2, ... and NULL 0: a search tree of
# comparisons down to at most four values, tried in turn, the most frequent
# first. A row whose value the tree misses, also by a comparison SQLite
# makes otherwise, gets no code. The cost is the comparisons per row summed
# over the rows of the sample, whose frequencies of u are f, with nulls
# NULLs.
brCodeCase <- function(v, u, f, nulls) {
  isNull <- sprintf("CASE WHEN %s IS NULL THEN 0 END", v)
  if (!length(u))
    return(list(sql = isNull, cost = nulls))
  walk <- function(lo, hi) {
    if (hi - lo < 4L) {
      i <- lo:hi
      i <- i[order(-f[i])]
      return(list(sql = sprintf("CASE %s %s ELSE %s END", v,
                                paste(sprintf("WHEN %s THEN %d", u[i], i), collapse = " "),
                                isNull),
                  cost = sum(f[i] * seq_along(i)), nullCost = length(i) + 1))
    }
    mid <- lo + (hi - lo + 1L) %/% 2L
    l <- walk(lo, mid - 1L)
    r <- walk(mid, hi)
    # a NULL compares false, and goes right
    list(sql = sprintf("CASE WHEN %s < %s THEN %s ELSE %s END", v, u[mid], l$sql, r$sql),
         cost = sum(f[lo:hi]) + l$cost + r$cost, nullCost = 1 + r$nullCost)
  }
  tree <- walk(1L, length(u))
  list(sql = tree$sql, cost = tree$cost + nulls * tree$nullCost)
}

# SQLite sorts every row for a GROUP BY, on one thread unless the
# connection allows its sorter more: four take about a third off the query
# on a million rows. Returns the connection's own setting, to be put back,
# or NULL where there is nothing to change.
brSortThreads <- function(con, threads = 4L) {
  if (!inherits(con, "SQLiteConnection"))
    return(NULL)
  old <- DBI::dbGetQuery(con, "PRAGMA threads")[[1L]]
  if (length(old) != 1L || is.na(old) || old >= threads)
    return(NULL)
  DBI::dbExecute(con, sprintf("PRAGMA threads = %d", threads))
  old
}

# The rows' deviance-based summaries of a fit on combinations with the
# frequency-times-prior weights: deviances add up over rows, the AIC's
# binomial coefficients do not.
brRowsFit <- function(fit, g, weights, family, omitted, sql) {
  rows <- sum(g$.rows)
  mu <- fit$fitted.values
  y <- fit$y
  w <- if (is.null(weights)) rep(1, nrow(g)) else g[[weights]] # per row
  ll <- if (family$family == "binomial")
    sum(g$.rows * stats::dbinom(round(w * y), round(w), mu, log = TRUE))
  else sum(g$.rows * w * stats::dpois(y, mu, log = TRUE))
  used <- sum(g$.rows[w > 0])
  fit$aic <- -2 * ll + 2 * fit$rank
  fit$df.residual <- used - fit$rank
  fit$df.null <- used - as.integer(attr(fit$terms, "intercept") > 0)
  fit$rows <- rows
  fit$omitted <- omitted
  fit$combinations <- nrow(g)
  fit$sql <- sql
  class(fit) <- c("biasReducedDB", class(fit))
  fit
}

#' @importFrom stats nobs
#' @export
nobs.biasReducedDB <- function(object, ...) {
  object$df.residual + object$rank
}

#' @importFrom stats logLik
#' @export
logLik.biasReducedDB <- function(object, ...) {
  val <- NextMethod()
  attr(val, "nobs") <- nobs(object)
  val
}

#' @export
anova.biasReducedDB <- function(object, ...) brNoRefits("anova", object)

#' @export
drop1.biasReducedDB <- function(object, ...) brNoRefits("drop1", object)

#' @export
add1.biasReducedDB <- function(object, ...) brNoRefits("add1", object)

brNoRefits <- function(what, object) {
  stop(sprintf("%s() of a fit in a database is not available: its other models would be %s",
               what, if (is.null(object$combinations)) "fitted in passes of their own over the rows"
                     else "fitted on this model's combinations of columns, not on the rows"),
       call. = FALSE)
}

#' @export
print.biasReducedDB <- function(x, ...) {
  NextMethod()
  if (!is.null(x$combinations))
    cat("Fitted in the database on", x$combinations, "combinations of", x$rows, "rows\n")
  invisible(x)
}
