CREATE OR REPLACE FUNCTION public.order_total(a integer, b integer)
 RETURNS integer
 LANGUAGE sql
 IMMUTABLE
AS $function$ SELECT a + b $function$

