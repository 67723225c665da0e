#' Bias-reduced fits of a table in a database
#'
#' Fits a binomial or Poisson model to the rows of a database table without
#' reading them into R: binomial and Poisson estimates of every type depend
#' on the rows only through the totals of each distinct combination of the
#' used columns, which the engine computes with one `GROUP BY` query. Only
#' those combinations travel; the fit runs on them in memory with
#' [biasReducedFit()], and the deviance, AIC, log-likelihood, degrees of
#' freedom and number of observations reported are those of the rows.
#'
#' The query is plain SQL (`SELECT`, `COUNT`, `SUM`, `GROUP BY`), one scan
#' of the table, built
#' with DBI's quoting, so it runs unchanged on SQLite, DuckDB, PostgreSQL
#' and other DBI back ends. Character columns become factors with their
#' levels in sorted order, as [factor()] sorts them, so the coding is that
#' of [glm()] on the same data read into R. Rows with `NULL` in a used
#' column are left out, counted and reported in a message, as [na.omit()]
#' would leave them out.
#'
#' The cost is that of the distinct combinations: a continuous covariate
#' makes nearly every row its own combination, and the whole table
#' travels. Fitted values and residuals are those of the combinations.
#'
#' @param formula A model formula naming columns of `table`, with factors,
#'   interactions and `offset(column)` terms as for [glm()].
#' @param family `binomial` (a 0/1 response, or proportions with `weights`
#'   the trials) or `poisson`, with any link [biasReducedFit()] takes.
#' @param con A DBI connection.
#' @param table The name of a table (or view) in `con`.
#' @param weights,offset `NULL` or the name of a column of prior weights or
#'   of offsets.
#' @param type The estimator, as for [biasReducedFit()].
#' @param ... Further settings of [biasReducedFit()] (`epsilon`, `maxit`,
#'   `trace`, ...).
#' @param control A list of settings, as for [glm()]'s `control`.
#' @return A fit of `glm(..., method = "biasReducedFit")` on the
#'   combinations, of class `c("biasReducedDB", "biasReducedFit", "glm",
#'   "lm")`, with the rows' `deviance`, `null.deviance`, `aic`,
#'   `df.residual` and `df.null`, and `rows` (the rows used), `omitted`
#'   (rows left out for `NULL`s), `combinations` and `sql` (the query
#'   sent). `summary()`, `vcov()`, `confint()`, `logLik()`, `AIC()`,
#'   `nobs()` and `predict(newdata = )` work as on a fit in memory;
#'   `anova()`, `drop1()` and `add1()`, which refit other models, are not
#'   available.
#' @export
#' @examples
#' if (requireNamespace("RSQLite", quietly = TRUE)) {
#'   con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
#'   set.seed(1)
#'   d <- data.frame(dose = sample(c("low", "mid", "high"), 5000, TRUE),
#'                   site = sample(1:4, 5000, TRUE))
#'   d$event <- rbinom(5000, 1, plogis(-3 + (d$dose == "high") + 0.2 * d$site))
#'   DBI::dbWriteTable(con, "trial", d)
#'   fit <- biasReducedDB(event ~ dose + site, binomial, con, "trial")
#'   summary(fit)
#'   fit$combinations
#'   DBI::dbDisconnect(con)
#' }
biasReducedDB <- function(formula, family = stats::binomial(), con, table, weights = NULL,
                          offset = NULL, type = "mean", ..., control = list()) {
  if (!requireNamespace("DBI", quietly = TRUE))
    stop("biasReducedDB needs the DBI package", call. = FALSE)
  if (!inherits(formula, "formula") || length(formula) != 3L)
    stop("'formula' must be a two-sided model formula", call. = FALSE)
  if (is.character(family))
    family <- get(family, mode = "function", envir = parent.frame())
  if (is.function(family))
    family <- family()
  if (!inherits(family, "family") || !family$family %in% c("binomial", "poisson"))
    stop(paste("'family' must be binomial or poisson: only their estimates depend on the rows",
               "through the totals of each combination of columns"), call. = FALSE)
  if (!isTRUE(tryCatch(DBI::dbIsValid(con), error = function(e) FALSE)))
    stop("'con' must be a valid DBI connection", call. = FALSE)
  if (!is.character(table) || length(table) != 1L || is.na(table))
    stop("'table' must be one table name", call. = FALSE)
  for (arg in list(list(weights, "weights"), list(offset, "offset")))
    if (!is.null(arg[[1L]]) && (!is.character(arg[[1L]]) || length(arg[[1L]]) != 1L))
      stop(sprintf("'%s' must be NULL or the name of a column", arg[[2L]]), call. = FALSE)
  if (!DBI::dbExistsTable(con, table))
    stop(sprintf("there is no table '%s' in 'con'", table), call. = FALSE)
  if ("." %in% all.vars(formula))
    stop("'formula' must name its columns: '.' is not taken in a database", call. = FALSE)
  if (is.call(formula[[2L]]))
    stop(paste("the response must be one column: for binomial counts, a column of",
               "proportions with 'weights' the column of trials"), call. = FALSE)
  fields <- DBI::dbListFields(con, table)
  cols <- unique(c(all.vars(formula), offset))
  missingCols <- setdiff(c(cols, weights), fields)
  if (length(missingCols))
    stop(sprintf("column%s %s not in table '%s'", if (length(missingCols) > 1L) "s" else "",
                 paste(sQuote(missingCols, FALSE), collapse = ", "), table), call. = FALSE)

  q <- function(x) as.character(DBI::dbQuoteIdentifier(con, x))
  tab <- q(table)
  # one scan: combinations with a NULL come back too, and are counted and
  # left out here
  used <- q(c(cols, weights))
  wsum <- if (is.null(weights)) "COUNT(*)" else paste0("SUM(", q(weights), ")")
  sql <- paste0("SELECT ", paste(used, collapse = ", "), ", COUNT(*) AS ", q(".rows"), ", ",
                wsum, " AS ", q(".w"), " FROM ", tab, " GROUP BY ", paste(used, collapse = ", "))
  g <- DBI::dbGetQuery(con, sql)
  gap <- !stats::complete.cases(g[c(cols, weights)])
  omitted <- sum(g$.rows[gap])
  g <- g[!gap, , drop = FALSE]
  if (omitted > 0)
    message(sprintf("%.0f row%s with NULL in a used column left out", omitted,
                    if (omitted > 1) "s" else ""))
  if (!nrow(g))
    stop(sprintf("table '%s' has no rows without NULL in the used columns", table),
         call. = FALSE)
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
  control <- c(control, list(type = type, ...))
  cl <- bquote(stats::glm(.(formula), family = family, data = g, weights = .w,
                          method = "biasReducedFit", control = control))
  # by name, so that predict() finds the offset in new data
  if (!is.null(offset))
    cl$offset <- as.name(offset)
  fit <- eval(cl)
  brRowsFit(fit, g, weights, family, omitted, sql)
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
anova.biasReducedDB <- function(object, ...) brNoRefits("anova")

#' @export
drop1.biasReducedDB <- function(object, ...) brNoRefits("drop1")

#' @export
add1.biasReducedDB <- function(object, ...) brNoRefits("add1")

brNoRefits <- function(what) {
  stop(sprintf(paste("%s() of a fit in a database is not available: its other models would",
                     "be fitted on this model's combinations of columns, not on the rows"), what),
       call. = FALSE)
}

#' @export
print.biasReducedDB <- function(x, ...) {
  NextMethod()
  cat("Fitted in the database on", x$combinations, "combinations of", x$rows, "rows\n")
  invisible(x)
}
